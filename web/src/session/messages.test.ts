import { describe, expect, it } from 'vitest';
import cases from './message-cases.json';
import { MESSAGE_LIMIT_BYTES, commandText, encodedBytes, readCommand, readMessage, type CommandMessage } from './messages';

describe('session message rules', () => {
  it.each(cases.messages.map((c) => [c.name, c.message, c.valid] as const))('%s', (_name, message, valid) => {
    expect(readMessage(message) !== null).toBe(valid);
  });

  it('never lets a valid message reach 4096 bytes, so the shell takes every one', () => {
    const widest = cases.messages.filter((c) => c.valid).map((c) => c.message as Record<string, unknown>);
    widest.push({ ...widest.find((m) => m.kind === 'level')!, rms: 0.12345678901234568, peak: 0.9876543210987654, revision: Number.MAX_SAFE_INTEGER, sequence: Number.MAX_SAFE_INTEGER });
    for (const message of widest) {
      expect(readMessage(message)).not.toBeNull();
      expect(encodedBytes(message)).toBeLessThan(MESSAGE_LIMIT_BYTES / 8);
    }
    const padded = { ...widest[0]!, note: 'ä'.repeat(2100) };
    expect(readMessage(padded)).toBeNull();
    expect(encodedBytes({ a: 1n })).toBe(Infinity);
  });

  it('reads only commands as commands', () => {
    const snapshot = cases.messages.find((c) => c.name === 'a capturing snapshot')!.message;
    expect(() => readCommand(snapshot)).toThrow('invalid_message');
    expect(() => readCommand('{"kind":"command"}')).toThrow('invalid_message');
    expect(readCommand(cases.messages[0]!.message).action).toBe('start');
  });

  it('compares commands by content, not by key order', () => {
    const command = cases.messages[0]!.message as CommandMessage;
    const reordered = Object.fromEntries(Object.entries(command).reverse()) as unknown as CommandMessage;
    expect(commandText(reordered)).toBe(commandText(command));
    expect(commandText({ ...command, action: 'stop' })).not.toBe(commandText(command));
  });
});
