// The main page's one set of session clients. The session owner and the views (Home,
// Statistics, Dictionary, the settings) all take theirs from here, so each command and route
// has a single client.
import type { ShellInterface } from '../bridge';
import { shellHost, type Fetch, type Host } from './api';
import { NativeCapture } from './capture';
import { ATTEMPTS_DATABASE, openBrowserStore, type OpenStore } from './database';
import { DeliveryClient } from './delivery';
import { browserTimers, JobTracker, type Timers } from './jobs';
import { LivePreview } from './preview';
import { StartReceipts } from './receipts';
import type { SavedAttempt } from './types';
import { uploadSavedRecording } from './upload';
import type { RecordingMetadata } from './types';

export * from './api';
export * from './capture';
export * from './database';
export * from './delivery';
export * from './jobs';
export * from './levels';
export * from './preview';
export * from './receipts';
export * from './types';
export * from './upload';

export interface SessionClients {
  host: Host;
  fetch: Fetch;
  capture: NativeCapture;
  jobs: JobTracker;
  delivery: DeliveryClient;
  preview: LivePreview;
  receipts: StartReceipts;
  upload(metadata: RecordingMetadata, report: (text: string) => void): Promise<void>;
  dispose(): void;
}

export interface ClientOptions {
  host?: Host;
  fetch?: Fetch;
  open?: OpenStore;
  timers?: Timers;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

// Opens the browser stores and loads the saved attempts; fails when either cannot be opened,
// releasing what was opened.
export async function createClients(
  window: { sorvane?: ShellInterface },
  options: ClientOptions = {},
): Promise<SessionClients> {
  const host = options.host ?? shellHost(window);
  const fetcher: Fetch = options.fetch ?? ((input, init) => fetch(input, init));
  const open = options.open ?? openBrowserStore;
  const timers = options.timers ?? browserTimers;
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
  const now = options.now ?? (() => Date.now());

  const capture = new NativeCapture({ host, fetch: fetcher, timers });
  const attempts = await open<SavedAttempt>(ATTEMPTS_DATABASE).catch((error: unknown) => {
    capture.dispose();
    throw error;
  });
  let receipts: StartReceipts;
  let jobs: JobTracker;
  try {
    receipts = await StartReceipts.open(open);
    try {
      jobs = await JobTracker.load({ host, fetch: fetcher, store: attempts, timers });
    } catch (error) {
      receipts.close();
      throw error;
    }
  } catch (error) {
    attempts.close();
    capture.dispose();
    throw error;
  }
  const delivery = new DeliveryClient({ host, fetch: fetcher, sleep, now });
  const preview = new LivePreview(host);
  return {
    host,
    fetch: fetcher,
    capture,
    jobs,
    delivery,
    preview,
    receipts,
    upload: (metadata, report) =>
      uploadSavedRecording(
        {
          fetch: fetcher,
          report,
          readAudio: async (id) => new Uint8Array(await (await capture.export(id)).audio.arrayBuffer()),
        },
        metadata,
      ),
    dispose() {
      preview.stop();
      jobs.dispose();
      capture.dispose();
      attempts.close();
      receipts.close();
    },
  };
}
