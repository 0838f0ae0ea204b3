// The interface's shared widgets. Their look is the style sheet's (classes
// beginning with "ui-"); none of them knows the theme or the accent.
export { Button, type ButtonProps, type ButtonVariant } from './Button';
export { Spinner, joinClasses, type SpinnerProps } from './Spinner';
export { VisuallyHidden } from './VisuallyHidden';
