// The backup page: the jobs table follows /backup/jobs.json (every 1.5 s while a job is queued
// or running, every 10 s otherwise) with a progress bar per job, its log, Download and Cancel;
// the manual-backup form offers the chosen connection's databases; the restore form uploads a
// file with a progress bar or asks a paired agent for one of its files; the schedule table fills
// the schedule form for editing. Every value from the server is written as text.
import "./backup.css";
import { getJSON, postForm as post, upload } from "../api.js";
import { el, icon } from "../dom.js";

const FAST_MS = 1500;
const SLOW_MS = 10000;
const DB_NAME_RE = /^[A-Za-z0-9_][A-Za-z0-9_-]{0,62}$/;
const SOURCE_EXT = /\.(7z|dump|sql|backup)$/i;
const TRIGGERS = {
  manual: "manual",
  schedule: "schedule",
  missed: "missed schedule",
  agent_manual: "started on the agent",
  upload: "upload",
  agent_file: "agent file",
};

function formatSize(n) {
  if (n === null || n === undefined) return "-";
  const units = ["B", "KB", "MB", "GB"];
  let v = Number(n);
  for (let i = 0; i < units.length; i++) {
    if (v < 1024) return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`;
    v /= 1024;
  }
  return `${v.toFixed(1)} TB`;
}

// "2024-03-05 14:07:09" -> "05/03/2024 14:07", as the server's dt filter writes it.
function formatDt(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(text || "");
  return m ? `${m[3]}/${m[2]}/${m[1]} ${m[4]}:${m[5]}` : "-";
}

function parseData(node, name) {
  try {
    return JSON.parse(node.getAttribute(name) || "[]");
  } catch {
    return [];
  }
}

// The page's own posts; a refusal that comes as a plain page is said in the page's words.
function postForm(url, fields) {
  return post(url, fields, { forbidden: "You are not allowed to do this." });
}

// The sentence for an answer that never came.
function unreachable(answer) {
  return `The server could not be reached: ${answer.reason}`;
}

function feedback(box, ok, text) {
  box.hidden = false;
  box.replaceChildren(
    el(
      "div",
      { class: `alert ${ok ? "alert-success" : "alert-danger"} d-flex align-items-start gap-2 mb-0 py-2`, "data-ok": ok ? "true" : "false" },
      icon(ok ? "check-circle-fill" : "exclamation-octagon-fill"),
      el("div", { class: "min-w-0 text-break", text }),
    ),
  );
}

// ---------- Jobs ----------

class JobsTable {
  constructor(body, stamp) {
    this.body = body;
    this.stamp = stamp;
    this.rows = new Map(); // id -> { key, row, logRow }
    this.openLogs = new Set();
    this.samples = new Map(); // id -> [{ t, bytes }]
    this.timer = null;
    this.busy = false;
  }

  schedule(ms) {
    window.clearTimeout(this.timer);
    this.timer = window.setTimeout(() => this.refresh(), ms);
  }

  async refresh() {
    if (this.busy) return;
    this.busy = true;
    let active = false;
    try {
      const answer = await getJSON("/backup/jobs.json", { forbidden: "You are not allowed to do this." });
      if (answer.ok) {
        active = answer.jobs.some((j) => j.status === "queued" || j.status === "running");
        this.render(answer.jobs);
        this.stamp.textContent = `Updated ${new Date().toLocaleTimeString()}`;
        this.stamp.removeAttribute("data-error");
      } else {
        this.stamp.textContent = answer.code === "network" ? unreachable(answer) : answer.error || "Could not read the jobs.";
        this.stamp.setAttribute("data-error", "1");
      }
    } finally {
      this.busy = false;
      this.schedule(active && !document.hidden ? FAST_MS : SLOW_MS);
    }
  }

  sample(job) {
    const now = performance.now();
    let list = this.samples.get(job.id);
    if (!list) this.samples.set(job.id, (list = []));
    if (!list.length || list[list.length - 1].bytes !== job.progress_bytes) list.push({ t: now, bytes: job.progress_bytes });
    while (list.length > 8) list.shift();
    if (list.length < 2) return null;
    const first = list[0];
    const last = list[list.length - 1];
    const dt = (last.t - first.t) / 1000;
    return dt > 0 ? (last.bytes - first.bytes) / dt : null;
  }

  render(jobs) {
    const seen = new Set();
    const order = [];
    for (const job of jobs) {
      seen.add(job.id);
      const speed = job.status === "running" ? this.sample(job) : null;
      const key = JSON.stringify(job) + (speed === null ? "" : Math.round(speed / 1024));
      let entry = this.rows.get(job.id);
      if (!entry || entry.key !== key) {
        const fresh = this.buildRows(job, speed);
        if (entry) {
          entry.row.replaceWith(fresh.row);
          entry.logRow.replaceWith(fresh.logRow);
        }
        entry = { key, ...fresh };
        this.rows.set(job.id, entry);
      }
      order.push(entry.row, entry.logRow);
    }
    for (const [id, entry] of this.rows) {
      if (seen.has(id)) continue;
      entry.row.remove();
      entry.logRow.remove();
      this.rows.delete(id);
      this.samples.delete(id);
    }
    if (!jobs.length) {
      this.body.replaceChildren(
        el("tr", {}, el("td", { colspan: 6 }, el("div", { class: "empty-state py-4" }, icon("inbox"), "No backup or restore jobs yet."))),
      );
      return;
    }
    // Re-append in the server's order (moving kept nodes keeps their state).
    const current = [...this.body.children];
    const same = current.length === order.length && current.every((n, i) => n === order[i]);
    if (!same) this.body.replaceChildren(...order);
  }

  buildRows(job, speed) {
    const row = el("tr", { "data-job": job.id, "data-status": job.status });
    const isBackup = job.kind === "backup";
    row.append(el("td", { class: "text-body-secondary col-id d-none d-sm-table-cell", text: String(job.id) }));

    // What the job is.
    const title = el("div", { class: "d-flex flex-wrap align-items-center gap-1" });
    title.append(el("span", { class: "fw-semibold", text: isBackup ? "Backup" : "Restore" }));
    if (isBackup) title.append(el("span", { class: "job-db", text: job.database }));
    else {
      title.append(el("span", { class: "text-body-secondary", text: "into" }), el("span", { class: "job-db", text: job.target_database || job.database }));
      if (job.restore_mode)
        title.append(el("span", { class: `q-badge mode-badge mode-${job.restore_mode}`, text: job.restore_mode === "overwrite" ? "overwrite" : "new database" }));
    }
    const sub = [job.connection_name || "(connection removed)", TRIGGERS[job.trigger] || job.trigger];
    if (!isBackup && job.source_label) sub.push(job.source_label);
    if (job.user) sub.push(`by ${job.user}`);
    if (job.agent) sub.push(`agent ${job.agent}`);
    row.append(el("td", { class: "job-cell" }, title, el("span", { class: "cell-sub text-break", text: sub.join(" · ") })));

    // Status, progress and message.
    const status = el("td", { class: "col-progress" });
    status.append(
      el("span", { class: `q-badge status-badge status-${job.status}`, "data-testid": "job-status" }, el("span", { class: "dot" }), job.status_label),
    );
    if (job.status === "running" || job.status === "queued") status.append(this.progress(job, speed));
    if (job.message) status.append(el("span", { class: "cell-sub text-break job-message", "data-testid": "job-message", text: job.message }));
    if (job.delivered_to) status.append(el("span", { class: "cell-sub text-break", text: `Delivered: ${job.delivered_to}` }));
    row.append(status);

    // File.
    const file = el("td", { class: "d-none d-lg-table-cell job-file" });
    if (job.file_name) {
      file.append(el("span", { class: "job-file-name", text: job.file_name, title: job.sha256 ? `SHA-256 ${job.sha256}` : null }));
      if (job.file_size !== null) file.append(el("span", { class: "cell-sub", text: formatSize(job.file_size) }));
    } else file.append(el("span", { class: "text-body-secondary", text: "-" }));
    row.append(file);

    const created = el("td", { class: "d-none d-md-table-cell cell-nowrap text-body-secondary", text: formatDt(job.created_at) });
    if (job.finished_at) created.append(el("span", { class: "cell-sub", text: `ended ${formatDt(job.finished_at).slice(-5)}` }));
    row.append(created);

    // Actions.
    const cell = el("td", { class: "text-end job-actions" });
    const actions = el("div", { class: "row-actions" });
    cell.append(actions);
    const agentCollected = job.delivered_to && !job.delivered_to.startsWith("downloaded by ");
    if (isBackup && job.status === "done" && job.file_name && !agentCollected) {
      actions.append(
        el("a", { class: "btn btn-sm btn-primary", href: `/backup/job/${job.id}/unduh`, "data-testid": "download" }, icon("download"), el("span", { class: "d-none d-sm-inline ms-1", text: "Download" })),
      );
    }
    if (!job.finished) {
      const cancel = el("button", { type: "button", class: "btn btn-sm btn-outline-danger", "data-testid": "cancel-job" }, icon("x-lg"), el("span", { class: "d-none d-sm-inline ms-1", text: "Cancel" }));
      cancel.addEventListener("click", () => this.cancel(job, cancel));
      actions.append(cancel);
    }
    const logRow = el("tr", { class: "job-log-row", "data-log-for": job.id });
    const open = this.openLogs.has(job.id);
    logRow.hidden = !open;
    if (job.log) {
      const toggle = el("button", { type: "button", class: "btn btn-sm btn-outline-secondary", "aria-expanded": open ? "true" : "false", "data-testid": "toggle-log", title: "Log" }, icon("list-ul"), el("span", { class: "d-none d-xl-inline ms-1", text: "Log" }));
      toggle.addEventListener("click", () => {
        const show = logRow.hidden;
        logRow.hidden = !show;
        toggle.setAttribute("aria-expanded", show ? "true" : "false");
        if (show) this.openLogs.add(job.id);
        else this.openLogs.delete(job.id);
      });
      actions.append(toggle);
    }
    row.append(cell);
    logRow.append(el("td", { colspan: 6 }, el("pre", { class: "job-log", "data-testid": "job-log", text: job.log || "" })));
    return { row, logRow };
  }

  progress(job, speed) {
    const box = el("div", { class: "job-progress", "data-testid": "job-progress" });
    const bar = el("div", { class: "progress-bar" });
    const track = el("div", { class: "progress", role: "progressbar", "aria-label": `Progress of job ${job.id}` }, bar);
    let text;
    const known = job.kind === "restore" && job.file_size > 0;
    if (job.status === "queued") {
      bar.style.width = "0%";
      text = "Waiting";
    } else if (known) {
      const pct = Math.max(0, Math.min(100, (job.progress_bytes / job.file_size) * 100));
      bar.style.width = `${pct.toFixed(1)}%`;
      track.setAttribute("aria-valuenow", pct.toFixed(0));
      track.setAttribute("aria-valuemin", "0");
      track.setAttribute("aria-valuemax", "100");
      text = `${pct.toFixed(0)}% · ${formatSize(job.progress_bytes)} of ${formatSize(job.file_size)}`;
    } else {
      // A dump's final size is unknown: a moving bar, the bytes written and the speed.
      bar.classList.add("progress-bar-striped", "progress-bar-animated");
      bar.style.width = "100%";
      text = formatSize(job.progress_bytes);
      if (speed !== null && speed > 0) text += ` · ${formatSize(speed)}/s`;
    }
    box.append(track, el("span", { class: "cell-sub", "data-testid": "progress-text", text }));
    return box;
  }

  async cancel(job, button) {
    const what = job.kind === "backup" ? `the backup of ${job.database}` : `the restore into ${job.target_database || job.database}`;
    if (!window.confirm(`Cancel ${what}?`)) return;
    button.disabled = true;
    const answer = await postForm(`/backup/job/${job.id}/batal`, {});
    if (!answer.ok) window.alert((answer.code === "network" ? answer.reason : answer.error) || "The job could not be cancelled.");
    this.refresh();
  }
}

// ---------- Manual backup ----------

function wireManual(form, jobs) {
  const conn = form.querySelector("#manual-connection");
  const db = form.querySelector("#manual-database");
  const list = form.querySelector("#manual-databases");
  const help = form.querySelector("#manual-db-help");
  const result = form.querySelector("#manual-result");
  let asked = 0;

  async function loadDatabases() {
    const ticket = ++asked;
    list.replaceChildren();
    help.textContent = "Reading the connection's databases…";
    const answer = await getJSON(`/sql/api/databases?connection_id=${encodeURIComponent(conn.value)}`, { forbidden: "You are not allowed to do this." });
    if (ticket !== asked) return;
    if (answer.code === "network") {
      help.textContent = `Could not list the databases: ${answer.reason}`;
      return;
    }
    if (!answer.ok) {
      help.textContent = `Could not list the databases: ${answer.error}. You can still type a name.`;
      return;
    }
    for (const name of answer.databases) list.append(el("option", { value: name }));
    if (!db.value && answer.default && answer.databases.includes(answer.default)) db.value = answer.default;
    help.textContent = `${answer.databases.length} database(s) on this connection. Type a name or pick one.`;
  }
  conn.addEventListener("change", () => {
    db.value = "";
    loadDatabases();
  });
  loadDatabases();

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const database = db.value.trim();
    if (!conn.value || !database) return feedback(result, false, "Select a connection and a database.");
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    const answer = await postForm("/backup/manual", { connection_id: conn.value, database });
    button.disabled = false;
    if (answer.ok) {
      feedback(result, true, `Backup job #${answer.job_id} started. Its progress shows in the jobs table.`);
      jobs.refresh();
    } else feedback(result, false, answer.code === "network" ? unreachable(answer) : answer.error);
  });
}

// ---------- Restore ----------

function wireRestore(form, agents, jobs) {
  const result = form.querySelector("#restore-result");
  const agentSel = form.querySelector("#restore-agent");
  const fileSel = form.querySelector("#restore-agent-file");
  const confirmBox = form.querySelector("#confirm-box");
  const confirmInput = form.querySelector("#restore-confirm");
  const progress = form.querySelector("#upload-progress");
  const bar = progress.querySelector(".progress-bar");
  const percent = progress.querySelector('[data-testid="upload-percent"]');

  const source = () => form.querySelector('input[name="source"]:checked')?.value || "upload";
  const mode = () => form.querySelector('input[name="mode"]:checked')?.value || "new";

  for (const a of agents) {
    agentSel.append(el("option", { value: a.id, text: a.online ? a.name : `${a.name} (offline)` }));
  }
  function fillFiles() {
    const agent = agents.find((a) => String(a.id) === agentSel.value);
    fileSel.replaceChildren();
    const files = agent && Array.isArray(agent.inventory) ? agent.inventory : [];
    if (!files.length) fileSel.append(el("option", { value: "", text: "(the agent reported no files)" }));
    for (const f of files) {
      if (!f || typeof f.path !== "string") continue;
      const name = f.path.split(/[\\/]/).pop();
      const extra = [typeof f.size === "number" ? formatSize(f.size) : null, f.mtime ? String(f.mtime) : null].filter(Boolean).join(", ");
      fileSel.append(el("option", { value: f.path, title: f.path, text: extra ? `${name} (${extra})` : name }));
    }
  }
  agentSel.addEventListener("change", fillFiles);
  fillFiles();

  function syncSource() {
    for (const part of form.querySelectorAll("[data-source]")) part.hidden = part.getAttribute("data-source") !== source();
  }
  function syncMode() {
    if (confirmBox) confirmBox.hidden = mode() !== "overwrite";
  }
  form.querySelectorAll('input[name="source"]').forEach((r) => r.addEventListener("change", syncSource));
  form.querySelectorAll('input[name="mode"]').forEach((r) => r.addEventListener("change", syncMode));
  syncSource();
  syncMode();

  // The same checks as the server, so a person learns before a long upload starts.
  function localProblem(target) {
    if (!target || !DB_NAME_RE.test(target)) return "Target database name may only contain letters, digits, _ and - (max. 63).";
    if (mode() === "overwrite" && confirmInput && confirmInput.value.trim() !== target)
      return "Retype the target database name exactly to confirm the overwrite.";
    if (source() === "upload") {
      const f = form.querySelector("#restore-file").files[0];
      if (!f) return "Select a backup file (.7z, .dump, or .sql).";
      const name = f.name.split(/[\\/]/).pop();
      if (!SOURCE_EXT.test(name) || /^\.[^.]*$/.test(name)) return "Unrecognized file type. Use .7z, .dump, .backup, or .sql.";
    } else if (!fileSel.value) return "File is not in the agent's file list. Reload the page.";
    return null;
  }

  function send(data) {
    return upload("/backup/restore", data, {
      onProgress: (loaded, total) => {
        const pct = (loaded / total) * 100;
        bar.style.width = `${pct.toFixed(1)}%`;
        percent.textContent = `${pct.toFixed(0)}% · ${formatSize(loaded)} of ${formatSize(total)}`;
      },
    });
  }

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const target = form.querySelector("#restore-target").value.trim();
    const problem = localProblem(target);
    if (problem) return feedback(result, false, problem);
    // Text fields first: the server checks them before it stores any byte of the file.
    const data = new FormData();
    data.append("connection_id", form.querySelector("#restore-connection").value);
    data.append("target_database", target);
    data.append("mode", mode());
    data.append("confirm_name", confirmInput ? confirmInput.value : "");
    data.append("source", source());
    data.append("password", form.querySelector("#restore-password").value);
    if (source() === "agent") {
      data.append("agent_id", agentSel.value);
      data.append("file", fileSel.value);
    } else {
      data.append("file", form.querySelector("#restore-file").files[0]);
    }
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    result.hidden = true;
    const uploading = source() === "upload";
    progress.hidden = !uploading;
    bar.style.width = "0%";
    percent.textContent = "0%";
    const answer = await send(data);
    button.disabled = false;
    progress.hidden = true;
    if (answer.ok) {
      feedback(
        result,
        true,
        uploading
          ? `Restore job #${answer.job_id} started. Its progress shows in the jobs table.`
          : `Restore job #${answer.job_id} waits for the agent to send the file.`,
      );
      form.querySelector("#restore-password").value = "";
      jobs.refresh();
    } else feedback(result, false, answer.error || "The restore could not be started.");
  });
}

// ---------- Schedules ----------

function wireSchedules() {
  const form = document.getElementById("schedule-form");
  if (!form) return;
  const title = form.querySelector("#schedule-form-title");
  const reset = form.querySelector("#schedule-reset");
  const set = (id, v) => (form.querySelector(id).value = v);
  document.querySelectorAll("[data-edit-schedule]").forEach((btn) => {
    btn.addEventListener("click", () => {
      const row = btn.closest("tr");
      set("#schedule-id", row.getAttribute("data-schedule"));
      set("#schedule-connection", row.getAttribute("data-connection-id"));
      set("#schedule-agent", row.getAttribute("data-agent-id"));
      set("#schedule-database", row.getAttribute("data-database"));
      set("#schedule-time", row.getAttribute("data-time"));
      set("#schedule-keep", row.getAttribute("data-keep"));
      form.querySelector("#schedule-enabled").checked = row.getAttribute("data-enabled") === "1";
      title.textContent = `Edit the schedule of ${row.getAttribute("data-database")}`;
      reset.hidden = false;
      form.scrollIntoView({ behavior: "smooth", block: "center" });
      form.querySelector("#schedule-database").focus({ preventScroll: true });
    });
  });
  // A refused form comes back empty after the redirect: what was typed is put back.
  const KEY = "quorvel.schedule-form";
  const saved = window.sessionStorage.getItem(KEY);
  window.sessionStorage.removeItem(KEY);
  if (saved && window.location.hash === "#jadwal" && document.querySelector('[data-flash="error"]')) {
    try {
      const v = JSON.parse(saved);
      for (const [name, value] of Object.entries(v.fields)) {
        const input = form.elements.namedItem(name);
        if (input && input.type !== "checkbox" && input.type !== "hidden") input.value = value;
      }
      set("#schedule-id", v.fields.id || "");
      form.querySelector("#schedule-enabled").checked = v.enabled;
      if (v.fields.id) {
        title.textContent = "Edit schedule";
        reset.hidden = false;
      }
    } catch {}
  }
  form.addEventListener("submit", () => {
    const fields = {};
    for (const name of ["id", "connection_id", "agent_id", "database", "time_of_day", "keep_count"]) fields[name] = form.elements.namedItem(name).value;
    window.sessionStorage.setItem(KEY, JSON.stringify({ fields, enabled: form.querySelector("#schedule-enabled").checked }));
  });
  reset.addEventListener("click", () => {
    form.reset();
    set("#schedule-id", "");
    title.textContent = "Add a schedule";
    reset.hidden = true;
  });
}

// A form posted from a lower section comes back with its fragment (#jadwal, #agent,
// #pengaturan): its message is shown at the top of that section, where the browser scrolls.
function placeFlashes() {
  const stack = document.querySelector(".flash-stack");
  const section = window.location.hash ? document.getElementById(window.location.hash.slice(1)) : null;
  if (!stack || !section || !stack.children.length || section.tagName !== "SECTION") return;
  section.before(stack);
  section.scrollIntoView();
}

function init() {
  const root = document.getElementById("backup-page");
  if (!root) return;
  placeFlashes();
  const jobs = new JobsTable(document.getElementById("jobs-body"), document.querySelector('[data-testid="jobs-updated"]'));
  jobs.refresh();
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) jobs.refresh();
  });
  const manual = document.getElementById("manual-form");
  if (manual) wireManual(manual, jobs);
  const restore = document.getElementById("restore-form");
  if (restore) wireRestore(restore, parseData(root, "data-agents"), jobs);
  wireSchedules();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
else init();
