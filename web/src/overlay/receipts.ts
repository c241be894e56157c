// The `shown` receipts: once per session and state, for the opening and listening states, among
// the last eight reported.

const RECEIPT_STATES = new Set(['requesting', 'capturing']);
const REMEMBERED = 8;

export class ShownLedger {
  private keys: string[] = [];

  // True when this session and state should be reported now (and remembers it).
  take(sessionId: unknown, state: string): boolean {
    if (typeof sessionId !== 'string' || sessionId === '' || !RECEIPT_STATES.has(state)) return false;
    const key = `${sessionId}/${state}`;
    if (this.keys.includes(key)) return false;
    this.keys = [...this.keys, key].slice(-REMEMBERED);
    return true;
  }
}
