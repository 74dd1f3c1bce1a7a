// Headless Chromium (Debian's, found on PATH) through the sidecar: it trusts
// the development node's CA through an NSS database of its own, resolves the
// node's name to its address, and runs the pages a browser user would.
// Prints one JSON object with what the pages saw; exits 2 when Chromium
// cannot be started, so that the calling test fails and says why.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []));
const { ip, dns, ca } = args;
const origin = `https://${dns}`;

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  return null;
}

const home = mkdtempSync(join(tmpdir(), 'h2-browser-'));
let browser;
try {
  // Chromium on Linux reads its trusted authorities from $HOME/.pki/nssdb.
  const nss = join(home, '.pki', 'nssdb');
  execFileSync('mkdir', ['-p', nss]);
  execFileSync('certutil', ['-N', '-d', `sql:${nss}`, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', `sql:${nss}`, '-n', 'devnode', '-t', 'C,,', '-i', ca]);

  const executablePath = findChromium();
  if (!executablePath) throw new Error('no chromium on PATH');
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--user-data-dir=${join(home, 'profile')}`,
    `--host-resolver-rules=MAP ${dns} ${ip}`];
  // Root cannot run the sandbox; users never run this as root.
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  try {
    browser = await puppeteer.launch({ executablePath, args: flags, env: { ...process.env, HOME: home }, timeout: 30000 });
  } catch (e) {
    console.log(JSON.stringify({ error: `Chromium could not start: ${e.message}` }));
    process.exit(2);
  }
  const page = await browser.newPage();
  const out = {};

  await page.goto(`${origin}/identity`, { waitUntil: 'load', timeout: 15000 });
  out.identity = await page.$eval('#who', (e) => e.textContent);
  out.protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);

  out.sse = await page.evaluate(() => new Promise((resolve) => {
    const es = new EventSource('/sse');
    const t = setTimeout(() => resolve({ error: 'no event in 5 s' }), 5000);
    es.onmessage = (m) => { clearTimeout(t); es.close(); resolve({ data: m.data }); };
  }));

  out.websocket = await page.evaluate((host) => new Promise((resolve) => {
    const ws = new WebSocket(`wss://${host}/ws`);
    const t = setTimeout(() => resolve({ error: 'no echo in 5 s' }), 5000);
    ws.onopen = () => ws.send('hello through the sidecar');
    ws.onmessage = (m) => { clearTimeout(t); ws.close(); resolve({ echo: m.data }); };
    ws.onerror = () => { clearTimeout(t); resolve({ error: 'websocket failed' }); };
  }), dns);

  // A streamed request body: Chromium sends these only over HTTP/2.
  out.upload = await page.evaluate(async () => {
    const total = 1 << 20, piece = 64 * 1024;
    let sent = 0;
    const body = new ReadableStream({
      pull(controller) {
        if (sent >= total) { controller.close(); return; }
        const chunk = new Uint8Array(piece);
        for (let i = 0; i < piece; i++) { const k = sent + i; chunk[i] = 97 + ((k * 7 + Math.floor(k / 251)) % 26); }
        sent += piece;
        controller.enqueue(chunk);
      },
    });
    try {
      const r = await fetch('/upload', { method: 'POST', body, duplex: 'half' });
      return { status: r.status, text: await r.text(), sent };
    } catch (e) {
      return { error: String(e) };
    }
  });

  // Seven event streams held open at once, and an eighth request still answered.
  out.parallel = await page.evaluate(() => new Promise((resolve) => {
    const streams = [];
    let opened = 0;
    const t = setTimeout(() => resolve({ opened, error: 'timed out' }), 8000);
    for (let i = 0; i < 7; i++) {
      const es = new EventSource(`/sse?n=${i}`);
      streams.push(es);
      es.onmessage = async () => {
        if (++opened < 7) return;
        const start = performance.now();
        const r = await fetch('/eighth');
        const ms = performance.now() - start;
        clearTimeout(t);
        streams.forEach((s) => s.close());
        resolve({ opened, status: r.status, ms });
      };
    }
  }));
  console.log(JSON.stringify(out));
} catch (e) {
  console.log(JSON.stringify({ error: String(e && e.stack || e) }));
  process.exitCode = 1;
} finally {
  if (browser) await browser.close();
  rmSync(home, { recursive: true, force: true });
}
