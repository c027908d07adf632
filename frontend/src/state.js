// What the page holds between loads: the latest answers as their readers returned
// them, the selection, and the session's own records. Every module reads and writes
// this one object, so that a reload anywhere is seen everywhere.
export const state = {
  health: null,
  summary: null,
  // The endpoints as the last load found them and the live events have changed them
  // since (model.js).
  model: { byFingerprint: new Map(), closed: new Map(), version: 0 },
  selectedFingerprint: "",
  view: "overview",
  nai: null,
  compare: null,
  timeline: null,
  rules: null,
  metrics: undefined,
  action: null,
  actionHistory: [],
  serviceStatus: null,
};
