// The connection form: the port follows the database type while it still holds a default port,
// the environment badge follows the environment, and "Test connection" posts the typed details
// to /koneksi/tes and shows the server's version or the error under the form. The password typed
// here only travels in the body of that POST; it is never put into the page.

import { postJSON } from "../api.js";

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
  box.replaceChildren();
  const alert = document.createElement("div");
  alert.className = `alert ${ok ? "alert-success" : "alert-danger"} d-flex align-items-start gap-2 mb-0`;
  alert.setAttribute("data-ok", ok ? "true" : "false");
  const icon = document.createElement("i");
  icon.className = `bi ${ok ? "bi-check-circle-fill" : "bi-exclamation-octagon-fill"}`;
  icon.setAttribute("aria-hidden", "true");
  const body = document.createElement("div");
  body.className = "min-w-0 text-break";
  const head = document.createElement("div");
  head.className = "fw-semibold";
  head.textContent = ok ? "Connected." : "Connection failed.";
  const detail = document.createElement("div");
  detail.className = "small";
  detail.setAttribute("data-testid", ok ? "server-version" : "test-error");
  detail.textContent = text;
  body.append(head, detail);
  alert.append(icon, body);
  box.append(alert);
}

async function runTest(form, button, box) {
  const fields = ["name", "engine", "host", "port", "username", "password", "default_db", "environment", "note"];
  const body = {};
  for (const f of fields) {
    const el = form.elements.namedItem(f);
    if (el) body[f] = el.value;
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
