// Runs before the first paint: applies the stored theme and accent to the
// root element. Reads storage, never writes it.
(function () {
  var root = document.documentElement;

  var mode = 'system';
  try {
    var stored = window.localStorage.getItem('qel.theme');
    if (stored === 'light' || stored === 'dark' || stored === 'system') mode = stored;
  } catch (e) {
    // No storage: the system decides.
  }
  var theme = mode;
  if (mode === 'system') {
    var dark = false;
    try {
      dark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    } catch (e) {
      dark = false;
    }
    theme = dark ? 'dark' : 'light';
  }
  root.setAttribute('data-theme', theme);

  try {
    var accent = window.localStorage.getItem('qel.accent');
    // The value ends up in an attribute selector: only a well-formed id.
    if (accent && accent.length <= 40 && /^[a-z0-9-]+$/.test(accent)) {
      root.setAttribute('data-accent', accent);
    }
  } catch (e) {
    // No storage: the default accent.
  }
})();
