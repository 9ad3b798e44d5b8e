// Loaded in the page head before anything paints: follows the browser's light or dark
// preference through Bootstrap's data-bs-theme attribute, also when it changes while open.
// Elements inside an area with a fixed theme (the dark navigation bar) that should still follow
// the page carry data-follow-theme.
(() => {
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = () => {
    const theme = query.matches ? "dark" : "light";
    document.documentElement.setAttribute("data-bs-theme", theme);
    document.querySelectorAll("[data-follow-theme]").forEach((el) => el.setAttribute("data-bs-theme", theme));
  };
  apply();
  document.addEventListener("DOMContentLoaded", apply);
  if (query.addEventListener) query.addEventListener("change", apply);
})();
