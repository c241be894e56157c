// Connects the session owner to the shell: commands in, snapshots and level readings out, the
// waiting count, the quit handshake and the globals the shell's scripts read.
import type { ShellInterface } from '../bridge';
import { readMessage } from './messages';
import type { SessionOwner } from './owner';

declare global {
  interface Window {
    tambleDesktopSnapshot?: () => unknown;
    tambleDesktopTranscriptionReady?: () => boolean;
    tambleCanDeleteHistory?: () => boolean;
  }
}

type Globals = Pick<Window, 'tambleDesktopSnapshot' | 'tambleDesktopTranscriptionReady' | 'tambleCanDeleteHistory'>;

// Installs the bridge; resolves with the function that removes it again.
export async function installBridge(owner: SessionOwner, shell: ShellInterface, globals: Globals): Promise<() => void> {
  const invoke = (command: string, args: Record<string, unknown>) => shell.core.invoke(command, args);
  const drain = () => void owner.stopAndDrain().catch(() => undefined);
  const removers: Array<() => void> = [];

  removers.push(
    owner.subscribe((message) => {
      invoke('session_event', { message }).catch(drain);
    }),
  );
  removers.push(owner.subscribeWaiting((count) => void invoke('session_waiting', { count }).catch(() => undefined)));

  removers.push(
    await shell.event.listen('tamble-command', ({ payload }) => {
      const message = readMessage(payload);
      if (!message) {
        drain();
        return;
      }
      if (message.kind !== 'command') return;
      void owner.dispatch(message).then((ack) => {
        if (message.action === 'start' && ack.outcome === 'rejected')
          invoke('session_refused', { sessionId: message.session_id, code: ack.error_code }).catch(() => undefined);
      });
    }),
  );
  invoke('session_event', { message: owner.snapshot }).catch(drain);

  removers.push(
    await shell.event.listen('tamble-quit', () => {
      void owner
        .stopAndDrain()
        .catch(() => undefined)
        .then(() => invoke('quit_ready', {}))
        .catch(() => undefined);
    }),
  );

  globals.tambleDesktopSnapshot = () => owner.snapshot;
  globals.tambleDesktopTranscriptionReady = () => owner.transcriptionReady;
  globals.tambleCanDeleteHistory = () => owner.canDeleteHistory();
  return () => {
    for (const remove of removers.splice(0)) remove();
    delete globals.tambleDesktopSnapshot;
    delete globals.tambleDesktopTranscriptionReady;
    delete globals.tambleCanDeleteHistory;
  };
}
