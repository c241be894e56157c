import { describe, expect, it } from 'vitest';
import cases from './message-cases.json';
import { commandText, encodedBytes, readCommand, readMessage, type CommandMessage } from './messages';

describe('session message rules', () => {
  it.each(cases.messages.map((c) => [c.name, c.message, c.valid] as const))('%s', (_name, message, valid) => {
    expect(readMessage(message) !== null).toBe(valid);
  });

  it('refuses anything over 4096 bytes of UTF-8 even when every key is right', () => {
    // Only a message with a wrong key can grow that long; the size check stands on its own too.
    const long = { ...(cases.messages[0]!.message as object), note: 'ä'.repeat(2100) };
    expect(encodedBytes(long)).toBeGreaterThan(4096);
    expect(readMessage(long)).toBeNull();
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
