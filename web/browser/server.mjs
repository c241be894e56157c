// Serves the built pages on 127.0.0.1 the way the shell serves them: the same lookup with its
// fallbacks, the same content-security policy on every page (the directives read from the shell's
// own source, with the hashes of the built script files), and the paths the shell's request hook
// answers (`/api/v1/`, `/native/audio/{id}`) handed to the fakes.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const repoRoot = resolve(here, '..', '..');
export const defaultDist = process.env.SORVANE_WEB_DIST ?? resolve(here, '..', 'dist');

const contentTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.mp4': 'video/mp4',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

function filesUnder(root) {
  const found = [];
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.push(path);
    }
  };
  walk(root);
  return found;
}

// The page table: request path ("/assets/index-….js") → bytes, as the build embeds it.
export function loadPages(dist = defaultDist) {
  let files;
  try {
    files = filesUnder(dist);
  } catch {
    throw new Error(`No built pages in ${dist}: run \`npm run build\` in web/ first.`);
  }
  const table = new Map();
  for (const file of files) table.set('/' + relative(dist, file).split(sep).join('/'), readFileSync(file));
  if (!table.has('/index.html')) throw new Error(`${dist} holds no index.html.`);
  return table;
}

// The shell's policy: its directive list is taken from the shell's source, so this server can
// never drift from what the program sends. `script-src` gets the hash of every script file.
export function contentSecurityPolicy(pages) {
  const source = readFileSync(join(repoRoot, 'apps/desktop/src/shell/app_context.cpp'), 'utf8');
  const base = source.match(/std::string scripts = ("[^"]*");/);
  const block = source.match(/directives\[\]\s*=\s*\{([^}]*)\}/);
  if (!base || !block) throw new Error('The policy directives were not found in app_context.cpp.');
  const hashes = [...pages.keys()]
    .filter((path) => path.endsWith('.js') || path.endsWith('.mjs'))
    .sort()
    .map((path) => `'sha256-${createHash('sha256').update(pages.get(path)).digest('base64')}'`);
  const scripts = [JSON.parse(base[1]), ...hashes].join(' ');
  const directives = block[1]
    .split(',')
    .map((entry) => entry.trim())
    .filter((entry) => entry !== '')
    .map((entry) => (entry === 'scripts' ? scripts : JSON.parse(entry)));
  return directives.join('; ');
}

// The shell's lookup: one trailing "/" dropped, percent-decoded; the path, the path with ".html",
// the path with "/index.html", and last the main page.
export function lookup(pages, requestPath) {
  let path = requestPath.endsWith('/') ? requestPath.slice(0, -1) : requestPath;
  try {
    path = decodeURIComponent(path);
  } catch {
    // Left as it came, as the shell's decoder does with a broken escape.
  }
  if (path === '') path = '/index.html';
  if (!path.startsWith('/')) path = '/' + path;
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, '/index.html'])
    if (pages.has(candidate)) return candidate;
  return null;
}

function readBody(request) {
  return new Promise((resolveBody, reject) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolveBody(Buffer.concat(chunks)));
    request.on('error', reject);
  });
}

// `api(request)` answers `/api/v1/…`, `audio(id)` the WAV of a native recording (or null).
// Requests for other paths under the hook's prefixes get the hook's refusal, never a page.
export async function startServer({ api, audio, dist = defaultDist, extra = new Map() }) {
  const pages = loadPages(dist);
  // The policy covers the build's own scripts only; test pages added here are served under it.
  const policy = contentSecurityPolicy(pages);
  for (const [path, bytes] of extra) pages.set(path, Buffer.from(bytes));
  const served = [];

  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    const path = url.pathname;
    try {
      if (path.startsWith('/api/v1/')) {
        const body = await readBody(request);
        const answer = await api({ method: request.method, path, query: url.searchParams, headers: request.headers, body });
        response.writeHead(answer.status ?? 200, answer.headers ?? {});
        response.end(answer.body ?? '');
        return;
      }
      if (path.startsWith('/native/audio/')) {
        const bytes = audio(path.slice('/native/audio/'.length));
        if (!bytes) {
          response.writeHead(503);
          response.end('Audio unavailable.');
          return;
        }
        response.writeHead(200, { 'Content-Type': 'audio/wav', 'Cache-Control': 'no-store' });
        response.end(bytes);
        return;
      }
      if (path.startsWith('/api/') || (path.startsWith('/native/') && path.length >= 8)) {
        response.writeHead(404);
        response.end('Not found.');
        return;
      }
      const hit = lookup(pages, path);
      served.push(hit);
      const headers = { 'Content-Type': contentTypes[extname(hit)] ?? 'application/octet-stream' };
      if (hit.endsWith('.html')) headers['Content-Security-Policy'] = policy;
      response.writeHead(200, headers);
      response.end(pages.get(hit));
    } catch (error) {
      response.writeHead(500);
      response.end(String(error?.message ?? error));
    }
  });
  await new Promise((ready) => server.listen(0, '127.0.0.1', ready));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    served,
    close: () =>
      new Promise((done) => {
        server.closeAllConnections?.();
        server.close(() => done());
      }),
  };
}
