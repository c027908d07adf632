// What the page calls the service and the operating system: Windows' words stay as
// they were on Windows, and no other platform is told about Windows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { platformWords, wireText } from "../src/wording.js";

test("the service and the system are Windows' own words only on Windows", () => {
  assert.deepEqual(platformWords("windows"), { service: "Windows service", system: "Windows" });
  for (const platform of ["linux", "", undefined, "darwin", "constructor", "__proto__", "toString"]) {
    const words = platformWords(platform);
    assert.doesNotMatch(words.service + " " + words.system, /Windows/, String(platform));
    assert.match(words.service, /service$/, String(platform));
  }
  assert.deepEqual(platformWords("linux"), { service: "systemd service", system: "Linux" });
});

test("the analysis' scope names are said in words, the rest of its text as it came", () => {
  const cases = [
    ["TCP/445 on 0.0.0.0 is AllInterfaces", "TCP/445 on 0.0.0.0 is reachable on all interfaces"],
    ["UDP/53 on 10.0.0.2 is SpecificInterface", "UDP/53 on 10.0.0.2 is bound to one interface"],
    ["TCP/8877 on 127.0.0.1 is Loopback", "TCP/8877 on 127.0.0.1 is on loopback only"],
    ["AllInterfaces alone", "AllInterfaces alone"],
    [undefined, ""],
  ];
  for (const [wire, shown] of cases) assert.equal(wireText(wire), shown);
});
