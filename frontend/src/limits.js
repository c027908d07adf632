// How much of each list the page draws or keeps, and how long a row glows at a live
// event. The endpoint table has no limit: it draws only the rows in sight.
export const MAX_FINDINGS = 5;
export const MAX_DRIFT = 5;
export const MAX_RULES = 25;
export const MAX_TIMELINE = 300;
export const MAX_EVENTS = 500;
export const MAX_HISTORY = 20;
export const FLASH_MS = 900;
