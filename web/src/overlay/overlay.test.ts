import { describe, expect, it } from 'vitest';
import { controlsFor } from './controls';
import { amplitude, barHeights, dotFills, meterSilent, pushHistory } from './meter';
import { dismissDelay, readPreferences } from './preferences';
import { previewMessage } from './preview';
import { ShownLedger } from './receipts';
import { acceptsLevel, isStale, readLevel, readSnapshot, sameCapture, type Snapshot } from './session';
import { detailFor, modelTexts, titleFor, waitingCount, waitingText, wordFor } from './texts';
import { challengeColour, challengeCss } from './witness';

function snapshot(fields: Record<string, unknown>): Snapshot {
  return readSnapshot({ kind: 'snapshot', epoch: 'e1', revision: 1, session_id: 's1', ...fields })!;
}

describe('titles and details', () => {
  it.each([
    [{ state: 'idle' }, 'Velloran Sorvane', ''],
    [{ state: 'requesting' }, 'Opening microphone', 'Starting recording…'],
    [{ state: 'capturing' }, 'Listening', 'Recording'],
    [{ state: 'saving' }, 'Saving', 'Finishing your recording…'],
    [{ state: 'saved' }, 'Audio saved', 'Ready to transcribe in Velloran Sorvane'],
    [{ state: 'queued' }, 'Getting ready', 'Your recording is saved'],
    [{ state: 'transcribing' }, 'Transcribing', 'Finishing your text…'],
    [{ state: 'success' }, 'Text ready', 'Transcript saved in Velloran Sorvane'],
    [{ state: 'canceled' }, 'Discarded', 'Recording discarded'],
    [{ state: 'canceled', audio_saved: true }, 'Canceled', 'Saved audio is kept'],
    [{ state: 'queued', progress: 'retrying_2' }, 'Retrying 2 of 2', 'Retrying your saved recording automatically'],
    [{ state: 'queued', progress: 'retrying_1' }, 'Retrying 1 of 2', 'Retrying your saved recording automatically'],
    [
      { state: 'queued', progress: 'waiting_for_capacity' },
      'Waiting to transcribe',
      'Your recording is saved · retry resumes automatically',
    ],
    [
      { state: 'transcribing', progress: 'processing_text' },
      'Processing text',
      'Raw transcript is available in Velloran Sorvane',
    ],
    [{ state: 'queued', progress: 'bogus' }, 'Getting ready', 'Your recording is saved'],
    [
      { state: 'error', error_code: 'storage_full', audio_saved: true },
      'Storage full',
      'Free space in Settings › Privacy & data › Storage · Audio saved',
    ],
    [
      { state: 'error', error_code: 'storage_full' },
      'Storage full',
      'Free space in Settings › Privacy & data › Storage · Nothing recorded',
    ],
    [{ state: 'error' }, 'Needs attention', 'Recording problem · Open Velloran Sorvane for details'],
    [{ state: 'error', error_code: 'device_lost', audio_saved: true }, 'Needs attention', 'device_lost · Audio saved'],
    [{ state: 'unheard-of' }, 'Velloran Sorvane', ''],
  ])('%j', (fields, title, detail) => {
    const s = snapshot(fields);
    expect([titleFor(s), detailFor(s)]).toEqual([title, detail]);
  });

  it('words the pill only for a failure and a saved recording', () => {
    expect(wordFor('error')).toEqual({ text: 'Failed', dot: true });
    expect(wordFor('saved')).toEqual({ text: 'Saved', dot: false });
    expect(wordFor('capturing')).toBeNull();
  });

  it.each([
    [{ weights: { state: 'downloading', downloaded_bytes: 1_999_999 } }, 'Preparing model', '1 MB downloaded · audio saved'],
    [{ weights: { state: 'downloading' } }, 'Preparing model', '0 MB downloaded · audio saved'],
    [{ weights: { state: 'verifying' } }, 'Preparing model', 'Loading model · audio saved'],
    [{ weights: { state: 'installed' }, worker: { state: 'starting' } }, 'Preparing model', 'Loading model · audio saved'],
  ])('model %j', (model, title, detail) => {
    expect(modelTexts(model)).toEqual({ title, detail });
  });

  it('keeps the snapshot texts for a ready model or a malformed message', () => {
    expect(modelTexts({ weights: { state: 'installed' }, worker: { state: 'ready' } })).toBeNull();
    expect(modelTexts(null)).toBeNull();
  });

  it.each([
    [2.7, 2, '2 earlier dictations still to be inserted'],
    [1, 1, '1 earlier dictation still to be inserted'],
    [-3, 0, null],
    ['4', 0, null],
    [Number.NaN, 0, null],
  ])('waiting count %j shows %d', (value, count, sentence) => {
    expect(waitingCount(value)).toBe(count);
    if (sentence) expect(waitingText(count)).toBe(sentence);
  });
});

describe('controls', () => {
  it.each([
    ['idle', false, 'recording', []],
    ['idle', false, 'always', ['start']],
    ['requesting', false, 'recording', ['stop', 'cancel']],
    ['capturing', false, 'always', ['stop', 'cancel']],
    ['saving', false, 'recording', ['cancel']],
    ['queued', true, 'recording', ['cancel']],
    ['transcribing', true, 'recording', ['cancel']],
    ['saved', true, 'recording', ['retry', 'dismiss']],
    ['saved', true, 'always', ['retry']],
    ['error', true, 'recording', ['retry', 'open', 'dismiss']],
    ['error', false, 'recording', ['open', 'dismiss']],
    ['success', false, 'recording', ['open', 'dismiss']],
    ['success', false, 'always', ['start', 'open']],
    ['canceled', true, 'recording', ['retry', 'dismiss']],
    ['canceled', false, 'always', ['start']],
  ] as const)('%s, audio saved %s, visibility %s', (state, saved, visibility, expected) => {
    expect(controlsFor(state, saved, visibility === 'always')).toEqual(expected);
  });
});

describe('snapshot and level acceptance', () => {
  it.each([
    [{ epoch: 'e', revision: 4 }, { epoch: 'e', revision: 3 }, true],
    [{ epoch: 'e', revision: 4 }, { epoch: 'e', revision: 4 }, true],
    [{ epoch: 'e', revision: 4 }, { epoch: 'e', revision: 5 }, false],
    [{ epoch: 'old', revision: 9 }, { epoch: 'new', revision: 0 }, false],
    [null, { epoch: 'e', revision: 0 }, false],
  ])('held %j, new %j: stale %s', (held, next, stale) => {
    expect(isStale(held && snapshot(held), snapshot(next))).toBe(stale);
  });

  it('counts two capturing snapshots of one session and epoch as the same capture', () => {
    const held = snapshot({ state: 'capturing' });
    expect(sameCapture(held, snapshot({ state: 'capturing', revision: 2 }))).toBe(true);
    expect(sameCapture(held, snapshot({ state: 'capturing', session_id: 's2' }))).toBe(false);
    expect(sameCapture(held, snapshot({ state: 'capturing', epoch: 'e2' }))).toBe(false);
    expect(sameCapture(snapshot({ state: 'requesting' }), snapshot({ state: 'capturing' }))).toBe(false);
  });

  const capturing = snapshot({ state: 'capturing', revision: 3 });
  const level = (fields: Record<string, unknown>) =>
    readLevel({ kind: 'level', epoch: 'e1', revision: 3, session_id: 's1', sequence: 5, rms: 0.1, ...fields })!;

  it.each([
    [{}, 4, true],
    [{}, 5, false],
    [{ session_id: 's2' }, 4, false],
    [{ epoch: 'e2' }, 4, false],
    [{ revision: 2 }, 4, false],
  ])('level %j after sequence %d: accepted %s', (fields, last, accepted) => {
    expect(acceptsLevel(capturing, level(fields), last)).toBe(accepted);
  });

  it('takes no level outside a capture, nor one without a sequence', () => {
    expect(acceptsLevel(snapshot({ state: 'saving', revision: 3 }), level({}), -1)).toBe(false);
    expect(readLevel({ kind: 'level', rms: 0.2 })).toBeNull();
    expect(readSnapshot({ kind: 'level', state: 'idle' })).toBeNull();
  });
});

describe('meter', () => {
  it.each([
    [0, 0],
    [0.01, 0.5],
    [0.04, 1],
    [0.5, 1],
    [7, 1],
    [-1, 0],
    [Number.NaN, 0],
    [Infinity, 0],
    ['0.5', 0],
  ])('rms %j gives amplitude %f', (rms, expected) => {
    expect(amplitude(rms)).toBeCloseTo(expected, 9);
  });

  it('draws the newest amplitude in the middle, older ones fading outwards, at the scale', () => {
    let history: number[] = [];
    for (const value of [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 1]) history = pushHistory(history, value);
    expect(history).toEqual([1, 0.6, 0.5, 0.4, 0.3, 0.2]);
    const heights = barHeights(history, 2);
    expect(heights).toHaveLength(11);
    expect(heights[5]).toBeCloseTo(48, 9); // (4 + 1 × 1 × 20) × 2
    expect(heights[4]).toBeCloseTo(heights[6], 9);
    expect(heights[0]).toBeCloseTo((4 + 0.2 * (1 - 0.45) * 20) * 2, 9);
    expect(barHeights([], 1).every((h) => h === 4)).toBe(true);
  });

  it('calls the meter silent after 1.5 s without a level, counting from the start when none came', () => {
    expect(meterSilent(10_000, 8_600, 1_000)).toBe(false);
    expect(meterSilent(10_000, 8_400, 1_000)).toBe(true);
    expect(meterSilent(2_400, 0, 1_000)).toBe(false);
    expect(meterSilent(2_600, 0, 1_000)).toBe(true);
  });

  it.each([
    [0, false, [0, 0, 0]],
    [210, false, [0.5, 0, 0]],
    [630, false, [1, 0.5, 0]],
    [1300, false, [1, 1, 1]],
    [1680 + 210, false, [0.5, 0, 0]],
    [210, true, [0, 0, 0]],
    [630, true, [1, 0, 0]],
    [1300, true, [1, 1, 1]],
  ])('dots %d ms into the sweep (reduced %s)', (elapsed, reduced, fills) => {
    dotFills(elapsed, reduced).forEach((fill, i) => expect(fill).toBeCloseTo(fills[i], 9));
  });
});

describe('presentation witness colour', () => {
  // red 0x80 | ((n & 7) << 4), green 0x20 + (((n >> 3) & 7) << 4), blue 0x80 | ((n >> 1) & 0x60)
  it.each([
    [0, [128, 32, 128]],
    [7, [240, 32, 128]],
    [0b00111000, [128, 144, 128]],
    [0b11000000, [128, 32, 224]],
    [255, [240, 144, 224]],
    [256 + 7, [240, 32, 128]],
    [0x1234_5678_9a, [128 + 2 * 16, 32 + 3 * 16, 128 + 2 * 32]],
  ])('nonce %d', (nonce, [r, g, b]) => {
    expect(challengeColour(nonce)).toEqual({ r, g, b });
  });

  it('matches the per-channel formula for every low byte', () => {
    for (let n = 0; n < 256; n++) {
      expect(challengeColour(n)).toEqual({
        r: 128 + (n & 7) * 16,
        g: 32 + ((n >> 3) & 7) * 16,
        b: 128 + ((n >> 6) & 3) * 32,
      });
    }
    expect(challengeCss(7)).toBe('rgb(240, 32, 128)');
  });
});

describe('preferences', () => {
  it('starts from the defaults and replaces what a message carries', () => {
    expect(readPreferences(undefined)).toMatchObject({
      completion_hold_ms: 1200,
      auto_dismiss: true,
      reduced_motion: false,
      visibility: 'recording',
      scale: 1,
    });
    const read = readPreferences({ scale: 1.5, visibility: 'always', auto_dismiss: false, panel_colors: { wave: '#fff' } });
    expect(read).toMatchObject({ scale: 1.5, visibility: 'always', auto_dismiss: false, panel_colors: { wave: '#fff' } });
    expect(readPreferences({ scale: 0 }).scale).toBe(1);
  });

  it('dismisses by itself only a saved recording, after the hold', () => {
    const prefs = readPreferences({ completion_hold_ms: 900 });
    expect(dismissDelay('saved', prefs)).toBe(900);
    expect(dismissDelay('saved', readPreferences({ auto_dismiss: false }))).toBeNull();
    for (const state of ['idle', 'success', 'canceled', 'error']) expect(dismissDelay(state, prefs)).toBeNull();
  });
});

describe('shown receipts', () => {
  it('reports each session and opening or listening state once, among the last eight', () => {
    const ledger = new ShownLedger();
    expect(ledger.take('a', 'requesting')).toBe(true);
    expect(ledger.take('a', 'requesting')).toBe(false);
    expect(ledger.take('a', 'capturing')).toBe(true);
    expect(ledger.take('a', 'saving')).toBe(false);
    expect(ledger.take(null, 'requesting')).toBe(false);
    for (let i = 0; i < 7; i++) ledger.take(`other${i}`, 'capturing');
    // Nine keys were taken since "a/requesting": it has left the eight remembered.
    expect(ledger.take('a', 'requesting')).toBe(true);
  });
});

describe('preview messages', () => {
  const parent = {};
  const origin = 'sorvane://localhost';
  const data = { source: 'tamble-panel-preview', name: 'tamble-theme', payload: { kind: 'light' } };
  it.each([
    [{ source: parent, origin, data }, { name: 'tamble-theme', payload: { kind: 'light' } }],
    [{ source: {}, origin, data }, null],
    [{ source: parent, origin: 'https://example.com', data }, null],
    [{ source: parent, origin, data: { ...data, source: 'other' } }, null],
    [{ source: parent, origin, data: { ...data, name: 7 } }, null],
    [{ source: parent, origin, data: 'tamble-theme' }, null],
  ])('%j', (event, expected) => {
    expect(previewMessage(event, parent, origin)).toEqual(expected);
  });
});
