// How much of each list the page draws, and how long a row flashes at a live event.
export const MAX_ROWS = 750;
export const MAX_FINDINGS = 5;
export const MAX_DRIFT = 5;
export const MAX_RULES = 25;
export const MAX_TIMELINE = 40;
export const MAX_EVENTS = 40;
export const MAX_HISTORY = 20;
export const FLASH_MS = 900;
