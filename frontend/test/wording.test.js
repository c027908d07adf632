// What the page calls the service and the operating system: Windows' words stay as
// they were on Windows, and no other platform is told about Windows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { platformWords } from "../src/wording.js";

test("the service and the system are Windows' own words only on Windows", () => {
  assert.deepEqual(platformWords("windows"), { service: "Windows service", system: "Windows" });
  for (const platform of ["linux", "", undefined, "darwin"]) {
    const words = platformWords(platform);
    assert.doesNotMatch(words.service + " " + words.system, /Windows/, String(platform));
    assert.match(words.service, /service$/, String(platform));
  }
  assert.deepEqual(platformWords("linux"), { service: "systemd service", system: "Linux" });
});
