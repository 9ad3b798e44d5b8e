// The one client of the server for every page script: it sends the session's anti-forgery token
// with each post, follows the sign-in redirect of an expired session with the whole page, and
// turns every answer into one shape that never throws:
//   { ok, error, code, status, ...the server's other members }
// A JSON answer comes back as the server wrote it (its `code` included, when the server gives
// one), with the HTTP status added. The client makes up an answer of its own in three cases,
// each with a code of its own so that pages test codes, never sentences:
//   "not_signed_in"  the server redirected to the sign-in page (the page is on its way there)
//   "network"        no answer came (the server could not be reached); `reason` says why
//   "bad_answer"     the answer was not JSON (a plain error page); its status is kept

const SIGNED_OUT = "Please log in first.";

export function csrfToken() {
  const meta = document.querySelector('meta[name="csrf-token"]');
  return meta ? meta.getAttribute("content") : "";
}

// True when an answer arrived at the sign-in page: the page follows it, as a link would. Only
// the first such answer moves the page; a second would abort the navigation under way.
let leaving = false;
function toSignIn(url) {
  if (!url || new URL(url, window.location.href).pathname !== "/login") return false;
  if (!leaving) window.location.assign(url);
  leaving = true;
  return true;
}

function signedOut(status) {
  return { ok: false, error: SIGNED_OUT, code: "not_signed_in", status };
}

function unreachable(e) {
  return { ok: false, error: `The server could not be reached (${e.message}).`, code: "network", reason: e.message };
}

// A non-JSON answer: `forbidden` is the page's sentence for a refusal that came as a plain page.
function notJson(status, statusText, forbidden) {
  const error = status === 403 && forbidden ? forbidden : `${status} ${statusText}`;
  return { ok: false, error, code: "bad_answer", status };
}

// Reads a fetch Response. onArrive is called once the whole answer has been received, before
// it is parsed (the editor marks that moment for its timing).
export async function readAnswer(res, { onArrive = null, forbidden = null } = {}) {
  if (res.redirected && toSignIn(res.url)) return signedOut(res.status);
  const type = res.headers.get("Content-Type") || "";
  if (!type.includes("json")) return notJson(res.status, res.statusText, forbidden);
  try {
    const text = await res.text();
    if (onArrive) onArrive();
    const body = JSON.parse(text);
    if (!body || typeof body !== "object" || Array.isArray(body)) return notJson(res.status, res.statusText, forbidden);
    body.status = res.status;
    return body;
  } catch {
    return notJson(res.status, res.statusText, forbidden);
  }
}

// A fetch with the session cookie and, for every method but GET, the anti-forgery header.
// Answers the Response, or throws as fetch does; use it for answers that are files.
export function send(url, { method = "GET", headers = {}, body } = {}) {
  const h = { Accept: "application/json", ...headers };
  if (method !== "GET") h["X-CSRFToken"] = csrfToken();
  return fetch(url, { method, credentials: "same-origin", headers: h, body });
}

// The one request of the JSON endpoints. `json` is sent as a JSON body, `form` (an object or
// URLSearchParams) as a form body; neither means no body.
export async function request(url, { method = "GET", json, form, onArrive = null, forbidden = null } = {}) {
  const headers = {};
  let body;
  if (json !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(json);
  } else if (form !== undefined) {
    body = form instanceof URLSearchParams ? form : new URLSearchParams(Object.entries(form).map(([k, v]) => [k, String(v)]));
  }
  try {
    const res = await send(url, { method, headers, body });
    return await readAnswer(res, { onArrive, forbidden });
  } catch (e) {
    return unreachable(e);
  }
}

export function getJSON(url, options = {}) {
  return request(url, options);
}

export function postJSON(url, body = {}, options = {}) {
  return request(url, { ...options, method: "POST", json: body });
}

export function postForm(url, fields = {}, options = {}) {
  return request(url, { ...options, method: "POST", form: fields });
}

// Posts a multipart body (a FormData with files) and reports the bytes sent through
// onProgress(loaded, total); fetch cannot tell upload progress, so this one uses XMLHttpRequest.
export function upload(url, data, { onProgress = null } = {}) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", url);
    xhr.setRequestHeader("X-CSRFToken", csrfToken());
    xhr.setRequestHeader("Accept", "application/json");
    xhr.responseType = "text";
    if (onProgress) {
      xhr.upload.addEventListener("progress", (e) => {
        if (e.lengthComputable) onProgress(e.loaded, e.total);
      });
    }
    xhr.addEventListener("load", () => {
      if (toSignIn(xhr.responseURL)) return resolve(signedOut(xhr.status));
      try {
        const body = JSON.parse(xhr.responseText);
        body.status = xhr.status;
        resolve(body);
      } catch {
        resolve(xhr.status === 401 ? signedOut(xhr.status) : notJson(xhr.status, xhr.statusText, null));
      }
    });
    xhr.addEventListener("error", () => resolve({ ok: false, error: "The upload was interrupted.", code: "network", reason: "interrupted" }));
    xhr.addEventListener("abort", () => resolve({ ok: false, error: "The upload was cancelled.", code: "cancelled" }));
    xhr.send(data);
  });
}
