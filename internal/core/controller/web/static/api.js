// Calls to the JSON API. Failures carry the API's own message.

function failure(parsed) {
  const message = parsed && parsed.error && parsed.error.message;
  return new Error(message || 'unknown error');
}

// POSTs `body` (when given) as JSON; answers the parsed reply or fails with its error.
export async function apiPost(url, body) {
  const init = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const response = await fetch(url, init);
  const parsed = await response.json(); // an answer that is not JSON fails here
  if (parsed && parsed.error) throw failure(parsed);
  return parsed;
}

// GETs `url`: its "edges" list, else its "edge" object, else the whole reply.
export async function apiGet(url) {
  const response = await fetch(url);
  if (!response.ok) {
    let parsed = null;
    try {
      parsed = await response.json();
    } catch {
      return undefined;
    }
    if (parsed && parsed.error) throw failure(parsed);
    return undefined;
  }
  const parsed = await response.json();
  if (parsed && Array.isArray(parsed.edges)) return parsed.edges;
  if (parsed && parsed.edge && typeof parsed.edge === 'object') return parsed.edge;
  return parsed;
}
