export * from './bridge.js';
export * from './errors.js';
export * from './client.js';
export * from './context.js';
