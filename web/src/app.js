// Shared behaviour of every page: Bootstrap's interactive components and the markup hooks below.
// Page scripts reach Bootstrap through window.Quorvel; they talk to the server through ./api.js,
// which each page bundle imports.
import Alert from "bootstrap/js/dist/alert";
import Collapse from "bootstrap/js/dist/collapse";
import Dropdown from "bootstrap/js/dist/dropdown";
import Modal from "bootstrap/js/dist/modal";
import Tooltip from "bootstrap/js/dist/tooltip";

function init(root = document) {
  // Forms that ask before they do something that cannot be undone easily.
  root.querySelectorAll("form[data-confirm]").forEach((form) => {
    form.addEventListener("submit", (ev) => {
      if (!window.confirm(form.getAttribute("data-confirm"))) ev.preventDefault();
    });
  });
  // Show / hide buttons beside password fields.
  root.querySelectorAll("[data-toggle-password]").forEach((btn) => {
    const input = document.getElementById(btn.getAttribute("data-toggle-password"));
    if (!input) return;
    btn.addEventListener("click", () => {
      const show = input.type === "password";
      input.type = show ? "text" : "password";
      btn.setAttribute("aria-pressed", show ? "true" : "false");
      const icon = btn.querySelector("i");
      if (icon) icon.className = show ? "bi bi-eye-slash" : "bi bi-eye";
    });
  });
  // Rows that open a page when clicked (the row holds a real link for keyboards too).
  root.querySelectorAll("tr[data-href]").forEach((row) => {
    row.addEventListener("click", (ev) => {
      if (ev.target.closest("a, button, form, input, label")) return;
      window.location.assign(row.getAttribute("data-href"));
    });
  });
  root.querySelectorAll('[data-bs-toggle="tooltip"]').forEach((el) => Tooltip.getOrCreateInstance(el));
  // Buttons that stay disabled while their form is sent, so a double click posts once.
  root.querySelectorAll("form[data-once]").forEach((form) => {
    form.addEventListener("submit", () => {
      form.querySelectorAll('button[type="submit"]').forEach((b) => {
        window.setTimeout(() => (b.disabled = true), 0);
      });
    });
  });
}

window.Quorvel = { init, bootstrap: { Alert, Collapse, Dropdown, Modal, Tooltip } };
document.addEventListener("DOMContentLoaded", () => init());
