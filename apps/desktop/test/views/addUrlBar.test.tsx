import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { AddUrlBar, type AddUrlBarProps } from '../../src/components/AddUrlBar';
import { flush } from '../support/fakeBridge';
import { resetDocumentAppearance } from '../support/media';
import { download } from '../support/records';
import { mountShell, rowNamed, settle, user } from './shell';

afterEach(() => {
  cleanup();
  resetDocumentAppearance();
});

function bar(change: Partial<AddUrlBarProps> = {}) {
  const props: AddUrlBarProps = {
    adding: false,
    nativeError: null,
    onSubmit: vi.fn(),
    onDismissError: vi.fn(),
    onSaveTo: vi.fn(async () => true),
    onAddMany: vi.fn(),
    onCollect: vi.fn(),
    ...change,
  };
  const view = render(<AddUrlBar {...props} />);
  return { props, view, field: screen.getByRole('textbox', { name: 'Download URL' }) as HTMLInputElement };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const message = () => screen.queryByRole('alert')?.textContent ?? null;

function paste(field: HTMLElement, text: string) {
  return fireEvent.paste(field, { clipboardData: { getData: (type: string) => (type === 'text/plain' ? text : '') } });
}

describe('the add bar on its own', () => {
  it.each([
    ['ftp://example.com/a.iso', 'Only http and https URLs are supported.'],
    ['word', "That doesn't look like a valid URL."],
  ])('Enter with %j shows %j and sends nothing', async (text, shown) => {
    const { props, field } = bar();
    await user().type(field, `${text}{Enter}`);
    expect(message()).toBe(shown);
    expect(field.getAttribute('aria-invalid')).toBe('true');
    expect(field.getAttribute('aria-describedby')).toBe('add-url-error');
    expect(props.onSubmit).not.toHaveBeenCalled();
    expect(field.value).toBe(text);
  });

  it('never nags about a blank field, and keeps Add and Save to… off while it is blank', async () => {
    const { field } = bar();
    await user().click(field);
    await user().tab();
    expect(message()).toBeNull();
    await user().type(field, '   ');
    expect(button('Add').disabled).toBe(true);
    expect(button('Save to…').disabled).toBe(true);
  });

  it('submits the trimmed address without waiting and empties the field at once', async () => {
    const { props, field } = bar();
    await user().type(field, '  https://example.com/a.iso  {Enter}');
    expect(props.onSubmit).toHaveBeenCalledWith('https://example.com/a.iso');
    expect(field.value).toBe('');
    expect(message()).toBeNull();
  });

  it('shows the native refusal under the field and drops it at the next keystroke', async () => {
    const { props, field } = bar({ nativeError: 'could not reach the server' });
    expect(message()).toBe('could not reach the server');
    await user().type(field, 'h');
    expect(props.onDismissError).toHaveBeenCalledTimes(1);
  });

  it('keeps the text when Save to… was cancelled and empties it when a download was made', async () => {
    let answer = false;
    const { props, field } = bar({ onSaveTo: vi.fn(async () => answer) });
    await user().type(field, 'https://example.com/a.iso');
    await user().click(button('Save to…'));
    expect(props.onSaveTo).toHaveBeenCalledWith('https://example.com/a.iso');
    expect(field.value).toBe('https://example.com/a.iso');
    expect(message()).toBeNull();
    answer = true;
    await user().click(button('Save to…'));
    expect(field.value).toBe('');
  });

  it('hands a paste with line breaks to batch intake untouched, and takes a one-line paste itself', () => {
    const { props, field } = bar();
    const lines = 'https://a.example/1\nhttps://a.example/2\r\nhttps://a.example/3';
    expect(paste(field, lines)).toBe(false);
    expect(props.onAddMany).toHaveBeenCalledWith(lines);
    expect(field.value).toBe('');
    expect(paste(field, 'https://a.example/1\n')).toBe(true);
    expect(props.onAddMany).toHaveBeenCalledTimes(1);
    expect(props.onSubmit).not.toHaveBeenCalled();
  });

  it('opens batch intake with the text as typed, empty included, and blocks it while adding', async () => {
    const { props, view } = bar();
    await user().click(button('Add with options…'));
    expect(props.onAddMany).toHaveBeenCalledWith('');
    view.rerender(<AddUrlBar {...props} adding />);
    expect(button('Add with options…').disabled).toBe(true);
    expect(button('Collect links…').disabled).toBe(true);
    expect(screen.getByRole('button', { name: /Add$/ }).getAttribute('aria-busy')).toBe('true');
    // Save to… follows only the blank rule.
    expect(button('Save to…').disabled).toBe(true);
  });
});

describe('the add bar in the view', () => {
  it('puts the created row at the front and a refusal under the emptied field', async () => {
    const old = download({ displayName: 'old.zip' });
    const created = download({ displayName: 'new.zip' });
    const { bridge } = await mountShell([old], (b) => b.hold('create_queued_download'));
    const field = screen.getByRole('textbox', { name: 'Download URL' }) as HTMLInputElement;
    await user().type(field, 'https://example.com/new.zip{Enter}');
    expect(field.value).toBe('');
    expect(bridge.callsOf('create_queued_download')[0]!.args).toEqual({ request: { url: 'https://example.com/new.zip' } });
    await act(async () => {
      bridge.next('create_queued_download').resolve(created);
      await flush(10);
    });
    expect(screen.getAllByRole('row').slice(1)).toEqual([rowNamed('new.zip'), rowNamed('old.zip')]);

    await user().type(field, 'https://example.com/x{Enter}');
    await act(async () => {
      bridge.next('create_queued_download').reject({ code: 'destination_unavailable', message: 'could not use that folder' });
      await flush(10);
    });
    await settle();
    expect(message()).toBe('could not use that folder');
  });
});
