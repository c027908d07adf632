// The page's one way to ask the program that served it: same-origin requests, never
// from the cache, each answer read by parseOrFail. The page never polls; only the live
// event stream brings news between loads.

export const UNEXPECTED_ANSWER = "Unexpected service response.";

// Parses an answer and turns a status outside 200-299 into an error carrying the
// engine's own "error" text, or the fallback when it gave none. Some engine failures
// come as plain text (the proxy labels every answer JSON): their text is the error,
// where a parse error would only say that the answer was not JSON.
export async function parseOrFail(response, fallback) {
  const text = await response.text();
  let data = null;
  let parsed = true;
  try {
    data = text.trim() === "" ? null : JSON.parse(text);
  } catch {
    parsed = false;
  }
  if (!response.ok) {
    const plain = parsed ? "" : text.trim();
    const error = new Error((data && typeof data.error === "string" && data.error) || plain || fallback);
    error.data = data;
    error.status = response.status;
    throw error;
  }
  if (!parsed) {
    const error = new Error(UNEXPECTED_ANSWER);
    error.unreadable = true;
    throw error;
  }
  return data;
}

export async function getAnswer(path, fallback) {
  return parseOrFail(await fetch(path, { cache: "no-store" }), fallback);
}

export async function postAnswer(path, body, fallback) {
  const response = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return parseOrFail(response, fallback);
}

// The parsed answer of a 2xx, or null for anything else.
export async function optionalAnswer(path) {
  try {
    return await getAnswer(path, "");
  } catch {
    return null;
  }
}

// Why a request of the readers above failed: the program answered with an error
// status ("refused"), answered 2xx with something that is not JSON ("unreadable"), or
// could not be asked at all ("unreachable").
export function failureOf(error) {
  if (typeof error?.status === "number") return "refused";
  if (error?.unreadable) return "unreadable";
  return "unreachable";
}

// For a route whose refusal means only that it has nothing to give: null then, and
// every other failure as it was.
export function nullWhenRefused(error) {
  if (failureOf(error) === "refused") return null;
  throw error;
}
