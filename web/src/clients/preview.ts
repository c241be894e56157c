// Live preview: provisional text of the running capture from the local speech engine, shown
// while the user speaks. Failures are silent; the final transcript follows anyway.
import type { Host } from './api';
import type { TranscriptionOptions } from './types';

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

export class LivePreview {
  private value = '';
  private generation = 0;
  private unlisten: (() => void) | null = null;
  private readonly listeners = new Set<(text: string) => void>();

  constructor(private readonly host: Host) {}

  get text(): string {
    return this.value;
  }

  subscribe(listener: (text: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async start(sessionId: string, options: TranscriptionOptions | null): Promise<void> {
    this.stop();
    this.show('');
    if (!this.host.hosted() || record(options?.selection)?.provider !== 'local') return;
    const generation = this.generation;
    const copied: TranscriptionOptions = { ...options, cleanup: { mode: 'off' } };
    try {
      const unlisten = await this.host.listen<unknown>('tamble-preview', (payload) => {
        const preview = record(payload);
        if (generation !== this.generation || preview?.id !== sessionId || typeof preview.text !== 'string') return;
        this.show(preview.text);
      });
      if (generation !== this.generation) {
        unlisten();
        return;
      }
      this.unlisten = unlisten;
      await this.host.invoke('capture_preview_start', { id: sessionId, options: copied });
    } catch {
      // No preview this time.
    }
  }

  stop(): void {
    this.generation += 1;
    this.unlisten?.();
    this.unlisten = null;
  }

  private show(text: string): void {
    this.value = text;
    for (const listener of [...this.listeners]) {
      try {
        listener(text);
      } catch {
        // A listener's fault is its own.
      }
    }
  }
}
