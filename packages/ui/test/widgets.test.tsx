import { cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Button, Spinner, VisuallyHidden } from '../src';

afterEach(cleanup);

describe('Button', () => {
  it.each([
    [{}, 'ui-button ui-button--default'],
    [{ variant: 'primary' as const }, 'ui-button ui-button--primary'],
    [{ variant: 'ghost' as const, className: 'ui-button--danger' }, 'ui-button ui-button--ghost ui-button--danger'],
    [{ variant: 'accent' as const, className: '' }, 'ui-button ui-button--accent'],
  ])('draws %o with the classes "%s"', (props, classes) => {
    render(<Button {...props}>Save</Button>);
    expect(screen.getByRole('button', { name: 'Save' }).className).toBe(classes);
  });

  it('is a plain button that never submits its form unless asked', async () => {
    const submit = vi.fn((e: { preventDefault(): void }) => e.preventDefault());
    render(
      <form onSubmit={submit}>
        <Button>Plain</Button>
        <Button type="submit">Send</Button>
      </form>,
    );
    expect(screen.getByRole('button', { name: 'Plain' })).toHaveProperty('type', 'button');
    await userEvent.click(screen.getByRole('button', { name: 'Plain' }));
    expect(submit).not.toHaveBeenCalled();
    await userEvent.click(screen.getByRole('button', { name: 'Send' }));
    expect(submit).toHaveBeenCalledTimes(1);
  });

  it('while loading is busy and disabled, shows the spinner before its label and cannot fire', async () => {
    const click = vi.fn();
    render(
      <Button loading disabled={false} onClick={click}>
        Apply
      </Button>,
    );
    const button = screen.getByRole('button', { name: /Apply/ });
    expect(button).toHaveProperty('disabled', true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    const [spinner, label] = Array.from(button.children);
    expect(spinner?.getAttribute('role')).toBe('status');
    expect(spinner?.getAttribute('aria-label')).toBe('Loading');
    expect(label?.textContent).toBe('Apply');
    await userEvent.click(button);
    expect(click).not.toHaveBeenCalled();
  });

  it('passes other attributes through and is not busy at rest', () => {
    render(
      <Button aria-label="Close the list" title="Close" data-kind="x" id="b1">
        ×
      </Button>,
    );
    const button = screen.getByRole('button', { name: 'Close the list' });
    expect(button.getAttribute('title')).toBe('Close');
    expect(button.getAttribute('data-kind')).toBe('x');
    expect(button.id).toBe('b1');
    expect(button.getAttribute('aria-busy')).toBe('false');
    expect(button.querySelector('.ui-spinner')).toBeNull();
  });
});

describe('Spinner and VisuallyHidden', () => {
  it('announce their text to assistive technology', () => {
    render(
      <>
        <Spinner label="Loading downloads" className="extra" />
        <VisuallyHidden>Filter by status</VisuallyHidden>
      </>,
    );
    expect(screen.getByRole('status', { name: 'Loading downloads' }).className).toBe('ui-spinner extra');
    expect(screen.getByText('Filter by status').className).toBe('ui-visually-hidden');
  });
});
