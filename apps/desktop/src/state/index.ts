export * from './downloads.js';
export * from './useDownloads.js';
export * from './settings.js';
export * from './update.js';
export * from './hooks.js';
