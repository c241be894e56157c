// The page's surroundings for the browser tests, in one place: a fake shell (the named commands,
// its recorder and store of native recordings, the events it sends) and a fake local API (setup,
// health, providers, vocabulary, recordings, transcriptions and jobs), answering with the records
// the real ones write. Both live in the test process, so they outlast page reloads as the real
// shell does. Tests steer them through a few knobs and read what the page asked of them.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoRoot } from './server.mjs';

const readJson = (path) => JSON.parse(readFileSync(join(repoRoot, path), 'utf8'));
const manifest = readJson('apps/api/src/desktop_settings/artifact_manifest.json');

// A setup document as the API answers it: the golden documents of the API's own tests, whose
// models carry only what those tests check, completed from the catalogue the API reads.
function setupDocument(name) {
  const setup = readJson(`apps/api/tests/desktop_settings/golden/${name}`);
  setup.runtime.hardware = { cpu_threads: 8, available_ram_bytes: 8_000_000_000 };
  setup.models = setup.models.map((model) => {
    const entry = manifest.find((candidate) => candidate.id === model.id);
    const engine = entry.runtime === 'nemo_cpp' ? 'Parakeet' : 'Whisper';
    return {
      smoke_tests: null,
      metadata: entry,
      compatibility_issue:
        entry.runtime === 'pocketsphinx'
          ? null
          : `${engine} is not included in the Linux app. Choose the Pocketsphinx English model on this computer.`,
      id: entry.id,
      display_name: entry.display_name,
      file_name: entry.file_name,
      bytes: entry.bytes,
      sha256: entry.sha256,
      source_url: entry.source_url,
      source_name: entry.source_name,
      license: entry.license,
      notes: entry.notes,
      input_languages: entry.input_languages,
      ...model,
    };
  });
  return setup;
}

const LOCAL_MODEL = 'pocketsphinx-en-us';
const WAV_HEADER_BYTES = 44;
const BYTES_PER_POLL = 3200; // 100 ms of 16 kHz 16-bit mono

// Something happened: every waiter checks its condition again.
class Changes {
  #waiters = new Set();

  notify() {
    for (const waiter of [...this.#waiters]) waiter();
  }

  // Resolves with the condition's first truthy value; rejects after `timeout` ms naming `what`.
  until(condition, what, timeout = 8000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try {
          value = condition();
        } catch (error) {
          finish();
          reject(error);
          return;
        }
        if (value) {
          finish();
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`Timed out waiting for ${what}.`));
      }, timeout);
      const finish = () => {
        clearTimeout(timer);
        this.#waiters.delete(check);
      };
      this.#waiters.add(check);
      check();
    });
  }
}

function envelope(data, status = 200, headers = {}) {
  return {
    status,
    headers: { 'content-type': 'application/json', ...headers },
    body: JSON.stringify({ api_version: '1', data }),
  };
}

function apiError(status, code, message, retryable = false) {
  return {
    status,
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ api_version: '1', error: { code, message, retryable } }),
  };
}

// The shell's own answer when the API cannot be reached: plain text, no content type.
const backendUnavailable = () => ({ status: 503, body: 'Backend unavailable.' });

// A WAV file of silence, `length` bytes in all.
function silentWav(length) {
  const bytes = Buffer.alloc(Math.max(length, WAV_HEADER_BYTES));
  const data = bytes.length - WAV_HEADER_BYTES;
  bytes.write('RIFF', 0);
  bytes.writeUInt32LE(bytes.length - 8, 4);
  bytes.write('WAVEfmt ', 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(16000, 24);
  bytes.writeUInt32LE(32000, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36);
  bytes.writeUInt32LE(data, 40);
  return bytes;
}

export class FakeApi {
  // Paths ("/api/v1/health") answered with the shell's 503, as when the API is down.
  failing = new Set();
  // While set, new jobs stay queued until the test moves them (`transcribing`, `succeed`).
  hold = false;
  transcript = 'Velloran Sorvane keeps my audio even when the model fails.';
  setup = FakeApi.readySetup();
  requests = [];
  // Routes a test adds, asked first: ({ method, path, headers, json, envelope, apiError }) → answer or null.
  extra = [];
  recordings = new Map();
  jobs = new Map();
  #byKey = new Map();
  #clock = 1_760_000_000_000;

  constructor(changes, onJob) {
    this.changes = changes;
    this.onJob = onJob;
  }

  // A fresh installation whose default model is downloaded and loaded.
  static readySetup() {
    const setup = setupDocument('setup_installed.json');
    setup.first_run = false;
    return setup;
  }

  // A first start: nothing downloaded yet.
  static freshSetup() {
    return setupDocument('setup_fresh.json');
  }

  count(method, path) {
    return this.requests.filter((request) => request.method === method && request.path === path).length;
  }

  now() {
    this.#clock += 1;
    return this.#clock;
  }

  providers() {
    const worker = this.setup.runtime.worker;
    const ready = worker.state === 'ready';
    const entry = (id, name, models) => ({
      available: false,
      configured: false,
      execution_location: 'cloud',
      id,
      models,
      name,
      runtime: null,
      status: 'not_configured',
    });
    return [
      entry('openai', 'OpenAI', ['gpt-transcribe', 'gpt-4o-transcribe', 'gpt-4o-mini-transcribe', 'whisper-1']),
      entry('gemini', 'Gemini', ['gemini-3.8-flash']),
      entry('grok', 'Grok', ['grok-voice-transcribe-2.0']),
      {
        available: ready,
        configured: true,
        execution_location: 'self_hosted_server',
        id: 'local',
        models: ready && worker.model ? [worker.model] : [],
        name: 'Local model',
        runtime: null,
        status: ready ? 'available' : 'not_ready',
      },
      entry('openrouter', 'OpenRouter', []),
    ];
  }

  async handle({ method, path, headers, body }) {
    const answer = this.#route(method, path, headers, body);
    this.requests.push({ method, path, status: answer.status ?? 200, body: body.length ? body.toString() : null });
    this.changes.notify();
    return answer;
  }

  #route(method, path, headers, body) {
    if (this.failing.has(path)) return backendUnavailable();
    const json = () => {
      try {
        return JSON.parse(body.toString());
      } catch {
        return null;
      }
    };
    for (const route of this.extra) {
      const answer = route({ method, path, headers, json, envelope, apiError });
      if (answer) return answer;
    }
    if (method === 'GET' && path === '/api/v1/health')
      return { headers: { 'content-type': 'application/json' }, body: JSON.stringify({ service: 'kasbon-tamble-api', status: 'ok', version: '0.1.0' }) };
    if (method === 'GET' && path === '/api/v1/providers')
      return { headers: { 'content-type': 'application/json' }, body: JSON.stringify({ providers: this.providers() }) };
    if (method === 'GET' && path === '/api/v1/setup') return envelope(this.setup);
    if (method === 'GET' && path === '/api/v1/settings') return envelope(this.setup.settings);
    if (method === 'PUT' && path === '/api/v1/settings') {
      const sent = json();
      if (sent?.api_version !== '1' || typeof sent.data !== 'object') return apiError(400, 'invalid_request', 'The request body is not valid.');
      this.setup.settings = sent.data;
      return envelope(this.setup.settings);
    }
    if (method === 'GET' && path === '/api/v1/vocabulary')
      return envelope({ hints: [], corrections: [], snippets: [] }, 200, { etag: '"1"' });
    if (method === 'POST' && path === '/api/v1/transcriptions') return this.#create(json());
    // A download finishes at once here: its answer is the document with the model installed.
    const action = path.match(/^\/api\/v1\/setup\/models\/([a-z0-9-]{1,64})\/(download|cancel)$/);
    if (method === 'POST' && action) {
      if (action[2] === 'download') this.setup = FakeApi.readySetup();
      return envelope(this.setup);
    }
    let match = path.match(/^\/api\/v1\/jobs\/([0-9a-f-]{36})$/);
    if (method === 'GET' && match) {
      const job = this.jobs.get(match[1]);
      return job ? envelope(job) : apiError(404, 'not_found', 'Job not found.');
    }
    match = path.match(/^\/api\/v1\/jobs\/([0-9a-f-]{36})\/cancel-retries$/);
    if (method === 'POST' && match) {
      const job = this.jobs.get(match[1]);
      if (!job) return apiError(404, 'not_found', 'Job not found.');
      job.recovery = { ...job.recovery, canceled: true };
      job.updated_at_ms = this.now();
      return envelope(job);
    }
    match = path.match(/^\/api\/v1\/recordings\/([0-9a-f-]{36})$/);
    if (method === 'GET' && match) {
      const recording = this.recordings.get(match[1]);
      if (!recording) return apiError(404, 'not_found', 'Recording not found.');
      return envelope({ metadata: recording.metadata, audio: { state: 'saved' } });
    }
    // Routes this build does not have yet (live processing, processed text, …) are not found.
    return apiError(404, 'not_found', 'Not found.');
  }

  #create(sent) {
    const request = sent?.api_version === '1' ? sent.data : null;
    if (!request || typeof request.recording_id !== 'string' || typeof request.idempotency_key !== 'string')
      return apiError(400, 'invalid_request', 'The request body is not a valid transcription request.');
    const earlier = this.#byKey.get(request.idempotency_key);
    if (earlier) {
      if (JSON.stringify(earlier.request) !== JSON.stringify(request))
        return apiError(409, 'idempotency_conflict', 'This idempotency key was used for another request.');
      return envelope(earlier, 202);
    }
    if (!this.recordings.has(request.recording_id)) return apiError(404, 'not_found', 'Recording not found.');
    const at = this.now();
    const job = {
      id: randomUUID(),
      request,
      created_at_ms: at,
      updated_at_ms: at,
      status: { state: 'queued' },
      recovery: { attempts_started: 0, next_retry_at_ms: null, waiting_for_capacity: false, canceled: false, failures: [] },
    };
    this.jobs.set(job.id, job);
    this.#byKey.set(request.idempotency_key, job);
    if (!this.hold)
      setTimeout(() => {
        this.transcribing(job.id);
        setTimeout(() => this.succeed(job.id), 20);
      }, 20);
    return envelope(job, 202);
  }

  #move(id, status, attemptStarted) {
    const job = this.jobs.get(id);
    if (!job) throw new Error(`No job ${id}.`);
    job.status = status;
    if (attemptStarted) job.recovery = { ...job.recovery, attempts_started: job.recovery.attempts_started + 1 };
    job.updated_at_ms = this.now();
    this.onJob(structuredClone(job));
    this.changes.notify();
    return job;
  }

  transcribing(id) {
    return this.#move(id, { state: 'transcribing' }, true);
  }

  succeed(id, text = this.transcript) {
    const language = this.jobs.get(id)?.request.options?.input_language ?? 'en';
    return this.#move(id, {
      state: 'succeeded',
      result: {
        transcript: {
          raw_text: text,
          selection: { provider: 'local', model: LOCAL_MODEL },
          execution_location: 'self_hosted_server',
          input_language: language,
          output_language: { mode: 'preserve' },
        },
        cleanup: { state: 'off' },
      },
    });
  }

  fail(id, code = 'provider_failed', message = 'The speech engine failed.') {
    return this.#move(id, { state: 'failed', error: { code, message, retryable: false } });
  }
}

export class FakeShell {
  calls = [];
  snapshots = [];
  recordings = new Map();
  status = { active: false, id: null, elapsed: 0, saved_bytes: 0, error: null, rms: 0, peak: 0, level_sequence: 0, drain_confirmed: false, listening: false };
  // Commands that fail their next calls: name → { times, message }.
  failures = new Map();
  // What deliver_transcript answers.
  delivery = { copied: true, pasted: true, message: 'Inserted', app: 'Notes' };
  onboarding = { completed_version: 1, current_version: 1 };
  preferences = {
    recording: 'Ctrl+Shift+F9',
    cancel: 'Ctrl+Shift+F10',
    toggle: false,
    paste_into: 'stop',
    preserve_clipboard: false,
    private_clipboard: false,
    visibility: 'recording',
    placement: 'bottom',
    position: null,
    scale: 1,
    reduced_motion: false,
    completion_hold_ms: 1200,
    auto_dismiss: true,
    panel_colors: null,
  };
  // Set by the harness: sends one event to every page of the test.
  emit = async () => {};
  // Commands a test adds or replaces: name → handler(args).
  extra = {};

  constructor(changes, api) {
    this.changes = changes;
    this.api = api;
  }

  failNext(command, times, message = 'The saved recordings could not be read.') {
    this.failures.set(command, { times, message });
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  get latest() {
    return this.snapshots.at(-1) ?? null;
  }

  // The shell's session commands, addressed to the page's current epoch as the shell learns it
  // from the snapshots.
  async command(action, sessionId) {
    const epoch = this.latest?.epoch;
    if (!epoch) throw new Error('The page has not reported a snapshot yet.');
    const message = { version: 1, kind: 'command', epoch, command_id: randomUUID(), action, session_id: sessionId };
    await this.emit('tamble-command', message);
    return message;
  }

  async start(sessionId = randomUUID()) {
    await this.command('start', sessionId);
    return sessionId;
  }

  stop(sessionId) {
    return this.command('stop', sessionId);
  }

  // Waits for a snapshot that matches every given member (after `from`, an index into the list).
  snapshot(match, from = 0, timeout) {
    const what = `a snapshot like ${JSON.stringify(match)} (last: ${JSON.stringify(this.latest)})`;
    return this.changes.until(
      () => this.snapshots.slice(from).find((snapshot) => Object.entries(match).every(([key, value]) => snapshot[key] === value)),
      what,
      timeout,
    );
  }

  // A whole dictation through the shortcut: start, wait until the page records, stop.
  async dictate(sessionId = randomUUID()) {
    const from = this.snapshots.length;
    await this.start(sessionId);
    await this.snapshot({ session_id: sessionId, state: 'capturing' }, from);
    await this.changes.until(() => this.status.saved_bytes > 0, 'saved audio');
    await this.stop(sessionId);
    return sessionId;
  }

  async invoke(command, args) {
    this.calls.push({ command, args });
    this.changes.notify();
    const failure = this.failures.get(command);
    if (failure && failure.times > 0) {
      failure.times -= 1;
      throw new Error(failure.message);
    }
    const handler = this.extra[command] ?? this.#commands[command];
    if (!handler) throw new Error(`\`${command}\` is not available yet.`);
    const answer = await handler(args ?? {});
    this.changes.notify();
    return answer ?? null;
  }

  audio(id) {
    return this.recordings.get(id)?.audio ?? null;
  }

  #record(id) {
    return this.recordings.get(id)?.record ?? null;
  }

  #commands = {
    data_location: () => ({ root: '/home/user/.local/share/com.velloran.sorvane' }),
    onboarding_get: () => ({ ...this.onboarding }),
    onboarding_save: ({ completed }) => {
      this.onboarding.completed_version = completed ? this.onboarding.current_version : 0;
    },
    preferences_get: () => structuredClone(this.preferences),
    preferences_save: ({ preferences }) => {
      this.preferences = structuredClone(preferences);
      return structuredClone(this.preferences);
    },
    preferences_theme: () => null,
    window_state: () => ({ maximized: false }),
    list_microphones: () => ({ devices: [{ id: 'alsa_input.usb-mic', label: 'USB microphone' }], selected_id: null }),
    select_microphone: () => null,
    shortcut_capture: () => null,
    session_event: ({ message }) => {
      if (message?.kind === 'snapshot') this.snapshots.push(message);
    },
    session_refused: () => null,
    session_waiting: () => null,
    quit_ready: () => null,
    // One attempt per recording with a job: its newest job and the older ones, oldest first.
    saved_attempts: () => {
      const byRecording = new Map();
      for (const job of [...this.api.jobs.values()].sort((a, b) => a.created_at_ms - b.created_at_ms)) {
        const jobs = byRecording.get(job.request.recording_id) ?? [];
        jobs.push(structuredClone(job));
        byRecording.set(job.request.recording_id, jobs);
      }
      return [...byRecording].map(([id, jobs]) => {
        const job = jobs.pop();
        return { id, request: job.request, job, history: jobs };
      });
    },
    capture_list: () => [...this.recordings.values()].map((entry) => entry.record).sort((a, b) => b.created_at_ms - a.created_at_ms),
    capture_get: ({ id }) => this.#record(id),
    capture_delete: ({ id }) => {
      this.recordings.delete(id);
    },
    capture_start: ({ id, language }) => {
      if (this.status.active) throw new Error('A recording is already running.');
      const record = {
        id,
        created_at_ms: this.api.now(),
        input_language: typeof language === 'string' ? language : 'en',
        duration_ms: 0,
        byte_length: 0,
        mime_type: 'audio/wav',
        capture_state: 'capturing',
        chunk_count: 0,
        sample_rate: 16000,
        channels: 1,
      };
      this.recordings.set(id, { record, audio: null });
      this.status = { ...this.status, active: true, id, elapsed: 0, saved_bytes: 0, error: null, level_sequence: 0, drain_confirmed: false, listening: true };
      return { ...this.status };
    },
    // Each poll finds another 100 ms of audio and a level reading.
    capture_status: () => {
      if (this.status.active) {
        const sequence = this.status.level_sequence + 1;
        this.status = {
          ...this.status,
          elapsed: this.status.elapsed + 100,
          saved_bytes: (this.status.saved_bytes || WAV_HEADER_BYTES) + BYTES_PER_POLL,
          level_sequence: sequence,
          rms: 0.1,
          peak: 0.3,
        };
      }
      return { ...this.status };
    },
    capture_stop: () => {
      if (!this.status.active) return { ...this.status };
      const entry = this.recordings.get(this.status.id);
      const length = Math.max(this.status.saved_bytes, WAV_HEADER_BYTES + BYTES_PER_POLL);
      entry.audio = silentWav(length);
      entry.record = { ...entry.record, byte_length: length, duration_ms: this.status.elapsed, capture_state: 'complete', chunk_count: 1 };
      this.status = { ...this.status, active: false, saved_bytes: length, drain_confirmed: true, listening: false };
      return { ...this.status };
    },
    capture_preview_start: () => null,
    // The shell hands the saved file to the API's recording store.
    capture_import: ({ id }) => {
      const entry = this.recordings.get(id);
      if (!entry?.audio) throw new Error('Saved audio unavailable.');
      this.api.recordings.set(id, { metadata: entry.record, audio: entry.audio });
    },
    deliver_transcript: () => ({ ...this.delivery }),
  };
}

// One test's surroundings.
export function createFakes() {
  const changes = new Changes();
  let shell;
  const api = new FakeApi(changes, (job) => void shell.emit('tamble-job-status', job));
  shell = new FakeShell(changes, api);
  return { changes, api, shell, until: (condition, what, timeout) => changes.until(condition, what, timeout) };
}
