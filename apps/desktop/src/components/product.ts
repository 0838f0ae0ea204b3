// The product's web page: a setting of the build (the package's homepage).
// The Help menu, the share and the about dialogs show it; the native side
// opens its own copy of the address for "website", "privacy" and "terms".

export const PRODUCT_URL: string = __PRODUCT_URL__;

/** The address without its scheme, as the menus and the about dialog show it. */
export const PRODUCT_ADDRESS: string = PRODUCT_URL.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/$/, '');

export const SHARE_PAYLOAD: Readonly<{ title: string; url: string }> = Object.freeze({
  title: 'Tavrine Download',
  url: PRODUCT_URL,
});
