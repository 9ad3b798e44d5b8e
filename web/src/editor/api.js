// The editor's endpoints on top of the page client (../api.js): the browser tab's own id, posts
// that carry it, the tab-close beacon, the export download, and the first saved-query list
// (which also tells whether this build serves saved queries).
import { csrfToken, getJSON, postJSON, readAnswer, send } from "../api.js";

const TAB_KEY = "quorvel.sql.tab";

function randomId() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// The id lives in session storage, so a reload keeps it (and with it the server-side sessions)
// while another browser tab gets its own. The editor names each of its tabs' sessions by this
// id and the tab's number. "Duplicate tab" copies session storage too: a tab
// that hears a live tab answer for the same id picks a fresh one.
export function tabId() {
  let id = sessionStorage.getItem(TAB_KEY);
  if (!id) {
    id = randomId();
    sessionStorage.setItem(TAB_KEY, id);
  }
  return id;
}

export function guardDuplicateTab(onChange) {
  if (typeof BroadcastChannel !== "function") return;
  const channel = new BroadcastChannel("quorvel.sql.tabs");
  const born = Date.now();
  channel.onmessage = (ev) => {
    const msg = ev.data || {};
    if (msg.id !== tabId()) return;
    if (msg.type === "hello") channel.postMessage({ type: "taken", id: msg.id, born });
    else if (msg.type === "taken" && msg.born < born) {
      const fresh = randomId();
      sessionStorage.setItem(TAB_KEY, fresh);
      onChange(fresh);
    }
  };
  channel.postMessage({ type: "hello", id: tabId() });
}

// Never throws: a failure comes back as { ok: false, error, code } (see ../api.js). onArrive
// is called when the whole answer has been received, before it is parsed.
export function post(url, body = {}, onArrive = null) {
  return postJSON(url, { tab: tabId(), ...body }, { onArrive });
}

export function get(url) {
  return getJSON(url);
}

// Posted while the page goes away: a beacon survives the unload where a fetch may not.
export function closeBeacon(tab = tabId()) {
  const form = new URLSearchParams();
  form.set("tab", tab);
  form.set("csrf_token", csrfToken());
  const blob = new Blob([form.toString()], { type: "application/x-www-form-urlencoded" });
  if (navigator.sendBeacon) navigator.sendBeacon("/sql/api/close", blob);
}

export async function probeSaved() {
  const r = await get("/sql/api/saved");
  return r.ok === true ? r : null;
}

// Sends one statement to the export endpoint and hands the file to the browser. An answer in
// JSON is a refusal and comes back as { ok: false, error }. While the server builds or sends the
// file, onProgress gets the rows written so far; once the file has arrived, the server's own
// account of the export says whether it ended well and whether the row limit cut it.
export async function exportFile({ connectionId, database, sql, format, onProgress }) {
  const key = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
  const form = new URLSearchParams();
  form.set("connection_id", String(connectionId));
  form.set("database", database || "");
  form.set("sql", sql);
  form.set("format", format);
  form.set("progress_key", key);
  // A workbook is built on the server while the page watches; then it is fetched as a file.
  if (format === "xlsx") form.set("background", "1");
  const status = () => get(`/sql/api/export/status?key=${key}`);
  let polling = true;
  const poll = async () => {
    while (polling) {
      await new Promise((done) => setTimeout(done, 1000));
      if (!polling) break;
      const s = await status();
      if (polling && s.ok && onProgress && (s.state === "building" || s.state === "sending")) onProgress(s.rows, s.state);
    }
  };
  poll();
  try {
    let res;
    try {
      res = await send("/sql/api/export", { method: "POST", headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "*/*" }, body: form.toString() });
    } catch (e) {
      return { ok: false, error: `The server could not be reached (${e.message}).` };
    }
    let type = res.headers.get("Content-Type") || "";
    if (type.includes("json") || !res.ok) {
      const r = await readAnswer(res);
      if (!r.ok || !r.background) return r;
      polling = false;
      for (;;) {
        await new Promise((done) => setTimeout(done, 1000));
        const s = await status();
        if (!s.ok) return s;
        if (s.state === "error") return { ok: false, error: s.error };
        if (s.state === "ready") break;
        if (onProgress) onProgress(s.rows, s.state);
      }
      try {
        res = await send(`/sql/api/export/file?key=${key}`, { headers: { Accept: "*/*" } });
      } catch (e) {
        return { ok: false, error: `The server could not be reached (${e.message}).` };
      }
      type = res.headers.get("Content-Type") || "";
      if (type.includes("json") || !res.ok) return readAnswer(res);
    }
    const disposition = res.headers.get("Content-Disposition") || "";
    const m = disposition.match(/filename="([^"]+)"/);
    const name = m ? m[1] : `result.${format}`;
    let blob;
    try {
      blob = await res.blob();
    } catch (e) {
      polling = false;
      const s = await status();
      const why = s.ok && s.state === "error" && s.error ? s.error : e.message;
      return { ok: false, error: `The download failed before the file was complete, so nothing was saved: ${why}` };
    }
    polling = false;
    const s = await status();
    if (s.ok && s.state === "error") return { ok: false, error: `The download failed: ${s.error}` };
    const url = URL.createObjectURL(blob);
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 30000);
    const notice = s.ok && s.limit_reached ? `The file holds only the first ${s.limit} rows (the export limit).` : "";
    return { ok: true, name, notice };
  } finally {
    polling = false;
  }
}
