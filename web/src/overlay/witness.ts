// The colour the page paints for a presentation check: the shell samples the screen for it, so
// both sides compute it from the nonce's lowest byte in the same way.

export function challengeColour(nonce: unknown): { r: number; g: number; b: number } {
  const n = typeof nonce === 'number' && Number.isFinite(nonce) ? ((Math.trunc(nonce) % 256) + 256) % 256 : 0;
  return {
    r: 0x80 | ((n & 7) << 4),
    g: 0x20 + (((n >> 3) & 7) << 4),
    b: 0x80 | ((n >> 1) & 0x60),
  };
}

export function challengeCss(nonce: unknown): string {
  const { r, g, b } = challengeColour(nonce);
  return `rgb(${r}, ${g}, ${b})`;
}
