// Loaded in the page head before anything paints: follows the browser's light or dark
// preference through Bootstrap's data-bs-theme attribute, also when it changes while open.
(() => {
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  const apply = () =>
    document.documentElement.setAttribute("data-bs-theme", query.matches ? "dark" : "light");
  apply();
  if (query.addEventListener) query.addEventListener("change", apply);
})();
