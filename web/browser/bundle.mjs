// Bundles one page module on its own (with the page build's tool), so a test page can load the
// page's real code without the rest of the main page.
import { build } from 'vite';
import { fileURLToPath } from 'node:url';

export async function bundle(entry) {
  const output = await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      target: 'es2022',
      lib: { entry: fileURLToPath(new URL(entry, import.meta.url)), formats: ['es'], fileName: 'probe' },
    },
  });
  const chunks = (Array.isArray(output) ? output : [output]).flatMap((result) => result.output);
  return chunks.find((chunk) => chunk.type === 'chunk' && chunk.isEntry).code;
}
