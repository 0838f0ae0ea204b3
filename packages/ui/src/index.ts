// The interface's shared widgets.
export {};
