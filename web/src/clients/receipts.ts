// Start receipts: a session id is started at most once, across reloads and restarts.
import { RECEIPTS_DATABASE, type KeyedStore, type OpenStore } from './database';

export class StartReceipts {
  private constructor(private readonly store: KeyedStore<boolean>) {}

  static async open(open: OpenStore): Promise<StartReceipts> {
    return new StartReceipts(await open<boolean>(RECEIPTS_DATABASE));
  }

  // True when this call reserved the id; false when it was reserved before.
  reserve(sessionId: string): Promise<boolean> {
    return this.store.addIfAbsent(sessionId, true);
  }

  close(): void {
    this.store.close();
  }
}
