export * from './useFileIcon.js';
export * from './useCopyToClipboard.js';
