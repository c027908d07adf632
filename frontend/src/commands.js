// The commands beside the protected actions: starting, restarting or repairing the
// engine (where the page's home can), and saving the current listeners as the baseline.
import { compareAnswer, controlAnswer } from "./answers.js";
import { $, showMark } from "./dom.js";
import { getAnswer, postAnswer } from "./fetch.js";
import { messageOf, upperFirst } from "./format.js";
import { ROUTES } from "./hosts.js";
import { load } from "./load.js";
import { loadSupportingData, renderServiceStatus, setControlStatus } from "./overview.js";
import { state } from "./state.js";

export async function controlService(operation, button) {
  if (button) button.disabled = true;
  setControlStatus(upperFirst(operation) + "ing engine...", "pending");
  try {
    const answer = controlAnswer(await postAnswer(ROUTES.control + operation, "{}", operation + " failed."));
    if (answer.service) state.serviceStatus = answer.service;
    renderServiceStatus(state.serviceStatus);
    await load();
  } catch (error) {
    renderServiceStatus(state.serviceStatus);
    setControlStatus(messageOf(error), "error");
  } finally {
    if (button) button.disabled = false;
  }
}

export async function saveBaseline() {
  const button = $("save-baseline");
  if (button) button.disabled = true;
  try {
    await postAnswer(ROUTES.baseline, "{}", "Baseline could not be saved.");
    // Compared at once: the drift shows the new baseline's time and no changes yet.
    state.compare = compareAnswer(await getAnswer(ROUTES.compare, "The new baseline could not be compared."));
    await loadSupportingData();
  } catch (error) {
    showMark("drift-content", "!", messageOf(error));
  } finally {
    if (button) button.disabled = false;
  }
}
