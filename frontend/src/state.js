// What the page holds between loads: the latest answers as their readers returned
// them, the selection, and the session's own records. Every module reads and writes
// this one object, so that a reload anywhere is seen everywhere.
export const state = {
  health: null,
  summary: null,
  endpoints: [],
  selectedFingerprint: "",
  view: "overview",
  nai: null,
  compare: null,
  timeline: null,
  rules: null,
  metrics: undefined,
  action: null,
  events: [],
  actionHistory: [],
  serviceStatus: null,
};
