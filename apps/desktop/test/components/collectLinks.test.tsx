// "Collect links": the source it sends, the rows it draws (as text), the
// filters, the painted window, the selection across filters and the
// hand-over.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CollectedCandidate, CollectionResult } from '@qel/protocol';
import { addressParts, formatBytes } from '../../src/components/collectText';
import { CollectLinksDialog } from '../../src/components/CollectLinksDialog';
import { flush } from '../support/fakeBridge';

afterEach(cleanup);

let serial = 0;
function row(change: Partial<CollectedCandidate> = {}): CollectedCandidate {
  serial += 1;
  const url = change.url === undefined ? `https://files.example/f${serial}.zip` : change.url;
  return {
    id: `c${serial}`,
    url,
    reference: url ?? `f${serial}.zip`,
    text: null,
    provenance: 'link',
    sizeBytes: 2048,
    kind: 'archive',
    classifiedBy: 'declared',
    candidacy: 'likelyDownload',
    exclusion: null,
    ...change,
  };
}

function open(result: CollectionResult | (() => Promise<CollectionResult>)) {
  const collect = vi.fn(typeof result === 'function' ? result : () => Promise.resolve(result));
  const onConfirm = vi.fn();
  const onClose = vi.fn();
  render(<CollectLinksDialog busy={false} collect={collect} onClose={onClose} onConfirm={onConfirm} />);
  return { collect, onConfirm, onClose };
}

async function find() {
  await userEvent.click(screen.getByRole('button', { name: 'Find links' }));
  await act(flush);
}

const shownUrls = () => [...document.querySelectorAll('.collect__row')].map((li) => li.getAttribute('title')!.split('\n')[0]);
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('presentation rules', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 4, '5.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('%d bytes show as %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    ['https://host.example/dir/file.tar.gz?x=1', { path: 'https://host.example/dir/', stem: 'file.tar', ext: '.gz', query: '?x=1' }],
    ['https://host.example/a/b', { path: 'https://host.example/a/', stem: 'b', ext: '', query: '' }],
    ['https://host.example/v.longextension', { path: 'https://host.example/', stem: 'v.longextension', ext: '', query: '' }],
    ['https://host.example/.hidden', { path: 'https://host.example/', stem: '.hidden', ext: '', query: '' }],
    // A "/" inside the query belongs to the query.
    ['https://host.example/get.php?u=/x/y.zip', { path: 'https://host.example/', stem: 'get', ext: '.php', query: '?u=/x/y.zip' }],
    ['mailto:someone@example.com', null],
    ['report.pdf', null],
    ['/only-a-root', null],
  ])('%s splits as %j', (address, parts) => {
    expect(addressParts(address)).toEqual(parts);
  });
});

describe('a run', () => {
  it('sends the page address trimmed, or the pasted source as typed with a base only when one is given', async () => {
    const { collect } = open({ candidates: [], beyondBound: false });
    fireEvent.change(screen.getByRole('textbox', { name: 'Page address' }), { target: { value: '  https://site.example/  ' } });
    await find();
    expect(collect).toHaveBeenLastCalledWith({ mode: 'pageUrl', url: 'https://site.example/' });
    await userEvent.click(button('Paste HTML'));
    fireEvent.change(screen.getByRole('textbox', { name: 'Pasted page source' }), { target: { value: ' <a href="/x">x</a> ' } });
    await find();
    expect(collect).toHaveBeenLastCalledWith({ mode: 'pastedHtml', html: ' <a href="/x">x</a> ' });
    fireEvent.change(screen.getByRole('textbox', { name: 'Base address' }), { target: { value: ' https://site.example/ ' } });
    await find();
    expect(collect).toHaveBeenLastCalledWith({ mode: 'pastedHtml', html: ' <a href="/x">x</a> ', baseUrl: 'https://site.example/' });
    // Switching back keeps what was typed (an address box drops the blanks itself).
    await userEvent.click(button('Page URL'));
    expect((screen.getByRole('textbox', { name: 'Page address' }) as HTMLInputElement).value).toBe('https://site.example/');
  });

  it('shows a failure in its own words and drops the previous result', async () => {
    let calls = 0;
    open(() => (++calls === 1 ? Promise.resolve({ candidates: [row()], beyondBound: false }) : Promise.reject({ code: 'x', message: 'could not reach the server' })));
    await find();
    expect(shownUrls()).toHaveLength(1);
    await find();
    expect(screen.getByRole('alert').textContent).toBe('could not reach the server');
    expect(shownUrls()).toHaveLength(0);
  });

  it('draws rows as text: markup in a link text or an address never becomes elements', async () => {
    open({
      candidates: [row({ url: 'https://x.example/<b>bold</b>.zip', text: '<img src=x onerror=alert(1)>' })],
      beyondBound: false,
    });
    await find();
    const item = document.querySelector('.collect__row')!;
    expect(item.querySelector('img, b')).toBeNull();
    expect(item.getAttribute('title')).toBe('https://x.example/<b>bold</b>.zip\n<img src=x onerror=alert(1)>');
  });
});

describe('rows', () => {
  it('lists likely downloads first, marks excluded rows and says why', async () => {
    open({
      candidates: [
        row({ url: 'https://p.example/page', candidacy: 'pageNavigation', kind: 'document' }),
        row({ url: null, reference: '/files/a.zip', exclusion: { reason: 'relativeWithoutBase' } }),
        row({ url: 'mailto:me@example.com', exclusion: { reason: 'unsupportedScheme', scheme: 'mailto' } }),
        row({ url: 'https://p.example/guess.mp4', kind: 'unknown', classifiedBy: 'inferredFromExtension', candidacy: 'unknown', sizeBytes: null }),
        row({ url: 'https://p.example/pic.png', kind: 'image', classifiedBy: 'inferredFromExtension' }),
      ],
      beyondBound: false,
    });
    await find();
    expect(shownUrls()).toEqual([
      '/files/a.zip',
      'mailto:me@example.com',
      'https://p.example/pic.png',
      'https://p.example/guess.mp4',
      'https://p.example/page',
    ]);
    const items = [...document.querySelectorAll('.collect__row')] as HTMLElement[];
    expect(items[0]!.classList.contains('collect__row--excluded')).toBe(true);
    expect(within(items[0]!).getByText('This link is written as a path. Add a base address to resolve it.')).toBeTruthy();
    expect((within(items[0]!).getByRole('checkbox') as HTMLInputElement).disabled).toBe(true);
    expect(within(items[1]!).getByText("Tavrine doesn't download mailto: links.")).toBeTruthy();
    expect(items[2]!.querySelector('.collect__kind')?.textContent).toBe('Image · by name');
    const unknown = items[3]!.querySelector('.collect__kind')!;
    expect(unknown.textContent).toBe('Unknown');
    expect(unknown.getAttribute('title')).toBe('No type could be established from the server or the address');
    expect(items[3]!.querySelector('.collect__size')?.textContent).toBe('Unknown size');
    expect(items[4]!.querySelector('.collect__candidacy')?.getAttribute('title')).toBe(
      'The server declared a web page. Listed last, and still selectable',
    );
    // A plain address is drawn once; a cut one once for assistive technology.
    expect(items[1]!.querySelectorAll('.ui-visually-hidden')).toHaveLength(0);
    expect(items[2]!.querySelector('.ui-visually-hidden')?.textContent).toBe('https://p.example/pic.png');
    expect(items[2]!.querySelector('.collect__url-ext')?.textContent).toBe('.png');
  });

  it('hides rows of unknown size when asked, whatever the size chosen', async () => {
    open({ candidates: [row({ sizeBytes: null }), row({ sizeBytes: 200_000 }), row({ sizeBytes: 50_000 })], beyondBound: false });
    await find();
    fireEvent.change(screen.getByRole('combobox', { name: 'Smallest size' }), { target: { value: '102400' } });
    expect(shownUrls()).toHaveLength(2);
    await userEvent.click(screen.getByRole('checkbox', { name: 'Keep links of unknown size' }));
    expect(shownUrls()).toHaveLength(1);
    fireEvent.change(screen.getByRole('combobox', { name: 'Smallest size' }), { target: { value: '' } });
    expect(shownUrls()).toHaveLength(2);
  });

  it('paints 200 rows at a time and says how many are left', async () => {
    open({ candidates: Array.from({ length: 450 }, () => row()), beyondBound: true });
    await find();
    expect(screen.getByText(/^This page has more than 450 links/)).toBeTruthy();
    expect(shownUrls()).toHaveLength(200);
    expect(screen.getByText('Showing 200 of 450.')).toBeTruthy();
    expect(button('Show all 450')).toBeTruthy();
    await userEvent.click(button('Show 200 more'));
    expect(screen.getByText('Showing 400 of 450.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: /^Show all/ })).toBeNull();
    await userEvent.click(button('Show 50 more'));
    expect(shownUrls()).toHaveLength(450);
    expect(document.querySelector('.collect__more')).toBeNull();
  });
});

describe('selection and hand-over', () => {
  it('keeps ticks hidden by a filter, never selects past it, and hands over in list order with link texts', async () => {
    const image = row({ url: 'https://p.example/a.png', kind: 'image', text: ' A picture ' });
    const file = row({ url: 'https://p.example/b.zip', text: '   ' });
    const page = row({ url: 'https://p.example/c.html', kind: 'document', candidacy: 'pageNavigation' });
    const excluded = row({ url: null, reference: 'd.zip', exclusion: { reason: 'relativeWithoutBase' } });
    const { onConfirm } = open({ candidates: [page, image, file, excluded], beyondBound: false });
    await find();
    await userEvent.click(button('Images'));
    await userEvent.click(button('Select all 1'));
    expect(button('Clear selection')).toBeTruthy();
    await userEvent.click(button('Files'));
    await userEvent.click(button('Select all 2'));
    expect(button('Add 3 links').disabled).toBe(false);
    await userEvent.click(button('Clear selection'));
    expect(button('Add 1 link').disabled).toBe(false);
    await userEvent.click(button('Select all 2'));
    await userEvent.click(button('Add 3 links'));
    expect(onConfirm).toHaveBeenCalledWith(
      ['https://p.example/a.png', 'https://p.example/b.zip', 'https://p.example/c.html'],
      new Map([['https://p.example/a.png', ' A picture ']]),
    );
  });

  it('empties the selection on a new run and keeps the filter', async () => {
    open({ candidates: [row({ kind: 'image' }), row()], beyondBound: false });
    await find();
    await userEvent.click(button('Images'));
    await userEvent.click(button('Select all 1'));
    await find();
    expect(button('Add 0 links').disabled).toBe(true);
    expect(shownUrls()).toHaveLength(1);
    expect(document.querySelector('.collect__provenance .ui-button--primary')?.textContent).toBe('Images');
  });

  it('says so when no row passes the filters', async () => {
    open({ candidates: [row()], beyondBound: false });
    await find();
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search these links' }), { target: { value: 'nothing' } });
    expect(screen.getByText('No links match those filters.')).toBeTruthy();
    expect(button('Select all 0').disabled).toBe(true);
  });
});
