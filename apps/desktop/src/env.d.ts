/// <reference types="vite/client" />
/** The product's web page, from the package's homepage (a setting of the build). */
declare const __PRODUCT_URL__: string;
