// Applies the stored theme and accent before the first paint. Runs as a
// classic script while the page is parsed; it only reads storage. The
// interface's theme and accent state take over once it starts.
(function () {
  var root = document.documentElement;

  var mode = 'system';
  try {
    var stored = window.localStorage.getItem('qel.theme');
    if (stored === 'light' || stored === 'dark' || stored === 'system') mode = stored;
  } catch (e) {
    // Storage unavailable: the system decides.
  }
  var resolved = mode;
  if (mode === 'system') {
    var prefersDark = false;
    try {
      prefersDark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
    } catch (e) {
      // Without media queries the system counts as light.
    }
    resolved = prefersDark ? 'dark' : 'light';
  }
  root.setAttribute('data-theme', resolved);

  try {
    var accent = window.localStorage.getItem('qel.accent');
    // The value lands in an attribute selector of the style sheet: only a
    // short id of lower-case letters, digits and hyphens is copied.
    if (typeof accent === 'string' && /^[a-z0-9-]{1,40}$/.test(accent)) {
      root.setAttribute('data-accent', accent);
    }
  } catch (e) {
    // No accent attribute: the default colours apply.
  }
})();
