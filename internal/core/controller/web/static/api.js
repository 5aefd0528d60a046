// Calls to the JSON API. Failures carry the API's own message.

function failure(parsed) {
  const message = parsed && parsed.error && parsed.error.message;
  return new Error(message || 'unknown error');
}

// With access control on, the API answers 401 until the page sends a token:
// the operator is asked once, and the token is kept for this browser tab only.
function withToken(init = {}) {
  const token = sessionStorage.getItem('token');
  if (!token) return init;
  return { ...init, headers: { ...(init.headers || {}), Authorization: `Bearer ${token}` } };
}

// Requests refused together share one question.
let asking = null;
function askToken() {
  asking ??= Promise.resolve().then(() => {
    const token = window.prompt('Access token for this service');
    if (token) sessionStorage.setItem('token', token.trim());
    setTimeout(() => (asking = null), 0);
    return Boolean(token);
  });
  return asking;
}

async function send(url, init) {
  let response = await fetch(url, withToken(init));
  if (response.status === 401 && (await askToken())) response = await fetch(url, withToken(init));
  return response;
}

// POSTs `body` (when given) as JSON; answers the parsed reply or fails with its error.
export async function apiPost(url, body) {
  const init = { method: 'POST', headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) init.body = JSON.stringify(body);
  const response = await send(url, init);
  const parsed = await response.json(); // an answer that is not JSON fails here
  if (parsed && parsed.error) throw failure(parsed);
  return parsed;
}

// GETs `url`: its "edges" list, else its "edge" object, else the whole reply.
export async function apiGet(url) {
  const response = await send(url);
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
