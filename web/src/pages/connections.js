// The connection form: the port follows the database type while it still holds a default port,
// the environment badge follows the environment, and "Test connection" posts the typed details
// to /koneksi/tes and shows the server's version or the error under the form. The password typed
// here only travels in the body of that POST; it is never put into the page.

import { postJSON } from "../api.js";
import { el, icon } from "../dom.js";

const LABELS = { produksi: "Production", uji: "Testing", dev: "Development" };

function defaultPorts(form) {
  try {
    return JSON.parse(form.getAttribute("data-default-ports") || "{}");
  } catch {
    return {};
  }
}

function portFor(ports, engine) {
  return String(ports[engine] ?? ports.postgresql ?? 5432);
}

// A default port is replaced when the type changes; a port somebody typed is left alone.
function wireEngine(form, ports) {
  const engine = form.querySelector("#engine");
  const port = form.querySelector("#port");
  if (!engine || !port) return;
  let previous = engine.value;
  // Help texts written for one type show only while that type is chosen.
  const helps = [...form.querySelectorAll("[data-engine-help]")];
  const syncHelp = () => {
    for (const h of helps) h.hidden = h.getAttribute("data-engine-help") !== engine.value;
  };
  engine.addEventListener("change", () => {
    const typed = port.value.trim();
    if (typed === "" || typed === portFor(ports, previous)) port.value = portFor(ports, engine.value);
    port.placeholder = portFor(ports, engine.value);
    previous = engine.value;
    syncHelp();
  });
  port.placeholder = portFor(ports, engine.value);
  syncHelp();
}

function wireEnvironment(form) {
  const select = form.querySelector("#environment");
  const badge = document.getElementById("env-badge");
  if (!select || !badge) return;
  const sync = () => {
    const key = select.value;
    badge.className = `q-badge env-badge env-${key}`;
    badge.textContent = LABELS[key] || select.options[select.selectedIndex]?.text || key;
    form.classList.toggle("env-stripe-produksi", key === "produksi");
  };
  select.addEventListener("change", sync);
  sync();
}

function showResult(box, ok, text) {
  box.hidden = false;
  box.replaceChildren(
    el(
      "div",
      { class: `alert ${ok ? "alert-success" : "alert-danger"} d-flex align-items-start gap-2 mb-0`, "data-ok": ok ? "true" : "false" },
      icon(ok ? "check-circle-fill" : "exclamation-octagon-fill"),
      el(
        "div",
        { class: "min-w-0 text-break" },
        el("div", { class: "fw-semibold", text: ok ? "Connected." : "Connection failed." }),
        el("div", { class: "small", "data-testid": ok ? "server-version" : "test-error", text }),
      ),
    ),
  );
}

async function runTest(form, button, box) {
  const fields = ["name", "engine", "host", "port", "username", "password", "default_db", "environment", "note"];
  const body = {};
  for (const f of fields) {
    const field = form.elements.namedItem(f);
    if (field) body[f] = field.value;
  }
  body.id = form.getAttribute("data-connection-id") || "";
  button.disabled = true;
  const label = button.innerHTML;
  button.innerHTML = '<span class="spinner-border spinner-border-sm me-1" aria-hidden="true"></span>Testing…';
  try {
    const answer = await postJSON("/koneksi/tes", body, { forbidden: "You are not allowed to test connections." });
    // An expired sign-in: the page is on its way to the sign-in form.
    if (answer.code === "not_signed_in") return;
    if (answer.ok) showResult(box, true, answer.version || "(the server gave no version text)");
    else if (answer.code === "network") showResult(box, false, `The server could not be reached: ${answer.reason}`);
    else showResult(box, false, answer.error || "Unknown error.");
  } finally {
    button.disabled = false;
    button.innerHTML = label;
  }
}

function init() {
  const form = document.getElementById("connection-form");
  if (!form) return;
  const ports = defaultPorts(form);
  wireEngine(form, ports);
  wireEnvironment(form);
  const button = document.getElementById("test-connection");
  const box = document.getElementById("test-result");
  if (button && box) button.addEventListener("click", () => runTest(form, button, box));
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
else init();
