// Building and changing the page's elements. Text from the engine always goes in as
// text, never as markup, because endpoint and process names are whatever the
// machine's programs chose.

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function setText(id, text) {
  const node = $(id);
  if (node) node.textContent = text === undefined || text === null ? "" : String(text);
}

export function on(id, type, handler) {
  const node = $(id);
  if (node) node.addEventListener(type, handler);
}

// Lists on the page may be <ul>/<ol> or plain containers; entries follow suit.
export function itemTag(container) {
  return container && (container.tagName === "UL" || container.tagName === "OL") ? "li" : "div";
}

// An empty or unavailable state: a mark ("—", "✓", "!") and one line of text.
export function showMark(id, mark, text) {
  const box = $(id);
  if (!box) return;
  const item = el(itemTag(box), "empty-state");
  item.append(el("span", "empty-mark", mark), el("p", "empty-copy", text));
  box.replaceChildren(item);
}

// A status line: its text, and its tone as a class beside the one named as its id.
export function setStatusLine(id, text, tone) {
  const node = $(id);
  if (!node) return;
  node.textContent = text;
  node.className = id + " " + tone;
}

export function cell(text, mono) {
  const td = el("td", mono ? "mono" : "", text);
  td.title = String(text);
  return td;
}

export function wideRow(text, className, columns = 7) {
  const tr = el("tr", className);
  const td = el("td", "", text);
  td.colSpan = columns;
  tr.append(td);
  return tr;
}

// Where a key moves to in a list of `count` that wraps around: the two keys step back
// and on, Home and End go to the ends; -1 for any other key.
export function wrappedMove(key, index, count, [back, on]) {
  if (key === on) return (index + 1) % count;
  if (key === back) return (index - 1 + count) % count;
  if (key === "Home") return 0;
  if (key === "End") return count - 1;
  return -1;
}
