import { describe, expect, it } from 'vitest';
import { SESSION_STATES, readMessage, type SessionState } from './messages';
import { canTransition, checkedReading, idleSnapshot, levelMessage, nextSnapshot, presented } from './snapshots';

const EPOCH = '0f8e3a52-6c1d-4b7a-9e2f-5a4b3c2d1e0f';
const SESSION = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const JOB = '3b241101-e2bb-4255-8caf-4136c566a962';

describe('transitions', () => {
  const allowed: Array<[SessionState, SessionState[]]> = [
    ['idle', ['requesting']],
    ['requesting', ['capturing', 'canceled', 'error']],
    ['capturing', ['saving', 'error']],
    ['saving', ['saved', 'canceled', 'error']],
    ['saved', ['queued', 'error', 'requesting']],
    ['queued', ['transcribing', 'success', 'error', 'canceled']],
    ['transcribing', ['queued', 'success', 'error', 'canceled']],
    ['success', ['queued', 'requesting']],
    ['canceled', ['queued', 'requesting']],
    ['error', ['queued', 'requesting']],
  ];
  it.each(allowed)('from %s exactly to %j (and to itself)', (from, to) => {
    const reachable = SESSION_STATES.filter((state) => state !== from && canTransition(from, state));
    expect([...reachable].sort()).toEqual([...to].sort());
    expect(canTransition(from, from)).toBe(true);
  });
});

describe('publishing', () => {
  const capturing = nextSnapshot(
    nextSnapshot(idleSnapshot(EPOCH), 'requesting', { session_id: SESSION }),
    'capturing',
  );

  it('raises the revision and keeps the session', () => {
    expect(capturing).toMatchObject({ revision: 2, session_id: SESSION, state: 'capturing', error_code: null });
    expect(readMessage(capturing)).not.toBeNull();
  });

  it('refuses a step outside the table unless forced', () => {
    expect(() => nextSnapshot(capturing, 'success', { job_id: JOB, audio_saved: true })).toThrow('invalid_transition');
    expect(nextSnapshot(capturing, 'success', { job_id: JOB, audio_saved: true }, true).state).toBe('success');
  });

  it('gives an error without a code the default code and clears it again afterwards', () => {
    const failed = nextSnapshot(capturing, 'error');
    expect(failed.error_code).toBe('capture_failed');
    expect(nextSnapshot(failed, 'requesting').error_code).toBeNull();
  });

  it('keeps progress only while queued or transcribing', () => {
    const queued = nextSnapshot(capturing, 'queued', { job_id: JOB, audio_saved: true, progress: 'retrying_1' }, true);
    expect(queued.progress).toBe('retrying_1');
    expect('progress' in nextSnapshot(queued, 'success', { progress: 'retrying_1' })).toBe(false);
  });

  it('throws rather than publish an inconsistent snapshot', () => {
    expect(() => nextSnapshot(capturing, 'saving', { session_id: null })).toThrow();
  });
});

describe('presented snapshot', () => {
  const saved = nextSnapshot(
    nextSnapshot(idleSnapshot(EPOCH), 'requesting', { session_id: SESSION }, true),
    'saved',
    { audio_saved: true },
    true,
  );
  const none = { canceled: false, submitting: false, liveSession: false, hasOptions: false, waitingForSettings: false };
  it.each([
    ['submitting', { ...none, submitting: true }, 'saving'],
    ['live with options', { ...none, liveSession: true, hasOptions: true }, 'saving'],
    ['live, settings still loading', { ...none, liveSession: true, waitingForSettings: true }, 'saving'],
    ['live without options: recorded, not transcribed', { ...none, liveSession: true }, 'saved'],
    ['options but not the live session', { ...none, hasOptions: true }, 'saved'],
    ['canceled while submitting', { ...none, submitting: true, canceled: true }, 'saved'],
  ] as const)('%s → %s', (_name, inputs, state) => {
    expect(presented(saved, inputs).state).toBe(state);
    expect(presented(saved, inputs).revision).toBe(saved.revision);
  });
});

describe('native level readings', () => {
  it.each([
    ['an ordinary reading', 0.1, 0.4, { rms: 0.1, peak: 0.4 }],
    ['NaN rms is dropped', NaN, 0.4, null],
    ['infinite peak is dropped', 0.1, Infinity, null],
    ['a text is dropped', '0.1', 0.4, null],
    ['rms above peak raises the peak', 0.5, 0.2, { rms: 0.5, peak: 0.5 }],
    ['out of range is clamped', -0.2, 3, { rms: 0, peak: 1 }],
  ] as const)('%s', (_name, rms, peak, expected) => {
    expect(checkedReading(rms, peak)).toEqual(expected);
  });

  it('makes every checked reading a valid level message of the capturing snapshot', () => {
    const capturing = nextSnapshot(nextSnapshot(idleSnapshot(EPOCH), 'requesting', { session_id: SESSION }), 'capturing');
    for (const [rms, peak] of [[0.9, 0.1], [2, -1], [0, 0]]) {
      const message = levelMessage(capturing, 1, checkedReading(rms, peak)!);
      expect(readMessage(message)).not.toBeNull();
      expect(message).toMatchObject({ revision: capturing.revision, session_id: SESSION, sequence: 1 });
    }
    expect(levelMessage(idleSnapshot(EPOCH), 1, { rms: 0, peak: 0 })).toBeNull();
  });
});
