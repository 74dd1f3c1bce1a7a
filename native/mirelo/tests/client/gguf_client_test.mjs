// Drives the real Mirelo binary serving generated GGUF models with the openai
// client package: node gguf_client_test.mjs <Mirelo binary> <models folder>
// The folder holds the crafted models of make_chat_model.py: text.gguf
// (trained context 8192), tool.gguf, tool-llama3.gguf, two-calls.gguf, loop.gguf and random.gguf.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import OpenAI from 'openai';

const [binary, models] = process.argv.slice(2);
if (!binary || !models) {
  console.error('usage: node gguf_client_test.mjs <Mirelo binary> <models folder>');
  process.exit(2);
}
const token = 'gguf-client-test';
const model = 'apple-on-device';

function start(env) {
  // Only what the test sets, and the sanitizers' options of the build under test.
  const inherited = Object.fromEntries(Object.entries(process.env).filter(([k]) => k === 'PATH' || k.endsWith('SAN_OPTIONS')));
  const child = spawn(binary, [], { env: { ...inherited, MIRELO_TOKEN: token, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  let stdout = '';
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve({ code, stdout, stderr })));
  const port = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      stdout += line + '\n';
      const match = /^LISTENING (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
    exited.then(({ code }) => reject(new Error(`Mirelo exited with ${code}: ${stderr}`)));
  });
  port.catch(() => {});  // awaited only by the callers that expect a port
  return { child, port, exited };
}

async function serving(file, env, body) {
  const server = start({ MIRELO_MODEL: join(models, file), ...env });
  try {
    const port = await server.port;
    const client = new OpenAI({ apiKey: token, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0, timeout: 60000 });
    await body(client, port, server.child.pid);
  } finally {
    server.child.kill();
  }
}

async function health(port) {
  const response = await fetch(`http://127.0.0.1:${port}/health`, { headers: { Authorization: `Bearer ${token}` } });
  return response.json();
}

async function streamText(stream) {
  let text = '';
  const reasons = [];
  for await (const chunk of stream) {
    text += chunk.choices[0].delta.content ?? '';
    if (chunk.choices[0].finish_reason) reasons.push(chunk.choices[0].finish_reason);
  }
  return { text, reasons };
}

// CPU seconds the process has used (user + system).
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const weatherTool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

// ---- Random schemas within the converter's subset, and a check of values against them.

function randomSchema(rng, depth, defs) {
  const pick = (xs) => xs[Math.floor(rng() * xs.length)];
  const kinds = depth > 2 ? ['string', 'integer', 'number', 'boolean', 'enum'] :
    ['string', 'integer', 'number', 'boolean', 'enum', 'array', 'object', 'object', 'anyOf', 'nullable', 'ref'];
  switch (pick(kinds)) {
    case 'enum': return { enum: ['red', 'green', 'blue', 'a "quoted" one', 'ünï'].slice(0, 1 + Math.floor(rng() * 5)) };
    case 'array': {
      const s = { type: 'array', items: randomSchema(rng, depth + 1, defs) };
      if (rng() < 0.5) s.minItems = Math.floor(rng() * 3);
      if (rng() < 0.5) s.maxItems = (s.minItems ?? 0) + Math.floor(rng() * 3);
      return s;
    }
    case 'object': {
      const properties = {};
      const required = [];
      const n = Math.floor(rng() * 4);
      for (let i = 0; i < n; i++) {
        const name = pick(['id', 'name', 'value', 'tags', 'x', 'zeta', 'Émile']) + i;
        properties[name] = randomSchema(rng, depth + 1, defs);
        if (rng() < 0.6) required.push(name);
      }
      return { type: 'object', properties, required };
    }
    case 'anyOf': return { anyOf: [randomSchema(rng, depth + 1, defs), randomSchema(rng, depth + 1, defs)] };
    case 'nullable': return { type: [pick(['string', 'integer', 'boolean']), 'null'] };
    case 'ref':
      // A tree of itself: the recursion ends through the optional children.
      defs.Node = {
        type: 'object',
        properties: { label: { type: 'string' }, children: { type: 'array', items: { $ref: '#/$defs/Node' }, maxItems: 2 } },
        required: ['label'],
      };
      return { $ref: '#/$defs/Node' };
    default: return { type: pick(['string', 'integer', 'number', 'boolean']) };
  }
}

function fits(schema, value, defs) {
  if (schema.$ref) return fits(defs[schema.$ref.split('/').pop()], value, defs);
  if (schema.enum) return schema.enum.includes(value);
  if (schema.anyOf) return schema.anyOf.some((s) => fits(s, value, defs));
  const type = Array.isArray(schema.type) ? schema.type.find((t) => t !== 'null') : schema.type ?? 'string';
  switch (type) {
    case 'string': return typeof value === 'string';
    case 'integer': return Number.isInteger(value);
    case 'number': return typeof value === 'number';
    case 'boolean': return typeof value === 'boolean';
    case 'array':
      return Array.isArray(value) && value.length >= (schema.minItems ?? 0) && value.length <= (schema.maxItems ?? Infinity) &&
        value.every((v) => fits(schema.items, v, defs));
    case 'object': {
      if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
      const props = schema.properties ?? {};
      return Object.keys(value).every((k) => k in props && fits(props[k], value[k], defs)) &&
        (schema.required ?? []).every((k) => k in value);
    }
    default: return false;
  }
}

function mulberry32(seed) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const SCHEMA_COUNT = Number(process.env.GGUF_SCHEMA_COUNT ?? 200);

const cases = {
  async refusesBadSettings() {
    const rows = [
      [{ MIRELO_MODEL: join(models, 'text.gguf'), MIRELO_MODEL_SCRIPT: '/dev/null' }, /^MIRELO_MODEL and MIRELO_MODEL_SCRIPT: /],
      [{ MIRELO_MODEL: join(models, 'missing.gguf') }, /^MIRELO_MODEL: ".*missing\.gguf": /],
      [{ MIRELO_MODEL: binary }, /^MIRELO_MODEL: ".*": /],
      [{ MIRELO_MODEL: join(models, 'text.gguf'), MIRELO_CONTEXT_SIZE: 'many' }, /^MIRELO_CONTEXT_SIZE: "many" is not a positive integer$/],
      [{ MIRELO_MODEL: join(models, 'text.gguf'), MIRELO_CONTEXT_SIZE: '0' }, /^MIRELO_CONTEXT_SIZE: "0" is not a positive integer$/],
      [{ MIRELO_MODEL: join(models, 'text.gguf'), MIRELO_CONTEXT_SIZE: '8193' }, /^MIRELO_CONTEXT_SIZE: 8193 exceeds the model's context length of 8192$/],
      [{ MIRELO_MODEL: join(models, 'text.gguf'), MIRELO_THREADS: '-1' }, /^MIRELO_THREADS: /],
    ];
    for (const [env, message] of rows) {
      const { code, stdout, stderr } = await start(env).exited;
      assert.equal(code, 2, JSON.stringify(env));
      assert.equal(stdout, '', JSON.stringify(env));
      const lines = stderr.split('\n').filter((l) => l !== '');
      assert.equal(lines.length, 1, stderr);
      assert.match(lines[0], message);
    }
  },

  async plainAndStreamedReplies() {
    await serving('text.gguf', {}, async (client, port) => {
      // The trained length is 8192: the default window stops at 4096.
      assert.deepEqual(await health(port), { available: true, contextSize: 4096 });
      const completion = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }] });
      assert.equal(completion.choices[0].message.content, 'Hello from the engine.');
      assert.equal(completion.choices[0].finish_reason, 'stop');
      const stream = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }], stream: true });
      assert.deepEqual(await streamText(stream), { text: 'Hello from the engine.', reasons: ['stop'] });
      const cut = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }], max_tokens: 2 });
      assert.equal(cut.choices[0].message.content, 'Hello from the');
    });
  },

  async contextWindow() {
    await serving('text.gguf', { MIRELO_CONTEXT_SIZE: '300' }, async (client, port) => {
      assert.equal((await health(port)).contextSize, 300);
      const tooLong = [{ role: 'user', content: 'word '.repeat(100) }];
      await assert.rejects(client.chat.completions.create({ model, messages: tooLong }), (error) => {
        assert.ok(error instanceof OpenAI.BadRequestError, `${error}`);
        assert.equal(error.type, 'context_length_exceeded');
        return true;
      });
      // A token budget too small for any value that fits: a generation error, never broken JSON.
      const list = { type: 'object', properties: { items: { type: 'array', items: { type: 'integer' }, minItems: 20 } }, required: ['items'] };
      await assert.rejects(client.chat.completions.create({
        model, messages: [{ role: 'user', content: 'List' }], max_tokens: 5,
        response_format: { type: 'json_schema', json_schema: { name: 'list', schema: list } },
      }), (error) => error.status === 500 && error.type === 'server_error');
      // Prompt plus the reply's budget beyond the window.
      await assert.rejects(client.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }], max_tokens: 290 }),
        (error) => error.status === 400 && error.type === 'context_length_exceeded');
    });
  },

  async toolCallRoundTrip() {
    // ChatML's <tool_call> markers, and Llama 3's reply that is the call's JSON.
    for (const file of ['tool.gguf', 'tool-llama3.gguf']) await serving(file, {}, async (client) => {
      const messages = [{ role: 'user', content: 'What is the weather in Paris?' }];
      const first = await client.chat.completions.create({ model, messages, tools: [weatherTool], temperature: 0 });
      const choice = first.choices[0];
      assert.equal(choice.finish_reason, 'tool_calls');
      assert.equal(choice.message.tool_calls.length, 1);
      const call = choice.message.tool_calls[0];
      assert.match(call.id, /^call_[0-9a-f-]{36}$/);
      assert.equal(call.function.name, 'get_weather');
      assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });

      const streamed = await client.chat.completions.create({ model, messages, tools: [weatherTool], stream: true, temperature: 0 });
      const calls = [];
      let reason;
      for await (const chunk of streamed) {
        calls.push(...(chunk.choices[0].delta.tool_calls ?? []));
        reason = chunk.choices[0].finish_reason ?? reason;
        assert.equal(chunk.choices[0].delta.content ?? '', '');
      }
      assert.equal(reason, 'tool_calls');
      assert.equal(calls[0].function.arguments, call.function.arguments);

      messages.push(choice.message, { role: 'tool', tool_call_id: call.id, content: 'sunny ~ 18 degrees' });
      const second = await client.chat.completions.create({ model, messages, tools: [weatherTool], temperature: 0 });
      assert.equal(second.choices[0].message.content, 'Sunny in Paris.');
      assert.equal(second.choices[0].finish_reason, 'stop');
    });
  },

  async severalCallsInOneTurn() {
    await serving('two-calls.gguf', {}, async (client) => {
      const timeTool = { type: 'function', function: { name: 'get_time', parameters: { type: 'object', properties: {} } } };
      const completion = await client.chat.completions.create({
        model, messages: [{ role: 'user', content: 'Weather and time?' }], tools: [weatherTool, timeTool], temperature: 0,
      });
      assert.equal(completion.choices[0].finish_reason, 'tool_calls');
      assert.deepEqual(completion.choices[0].message.tool_calls.map((c) => [c.function.name, JSON.parse(c.function.arguments)]),
        [['get_weather', { city: 'Paris' }], ['get_time', {}]]);
    });
  },

  async randomSchemasGetContentThatFits() {
    await serving('random.gguf', {}, async (client) => {
      const rng = mulberry32(20261221);
      const jobs = [];
      for (let i = 0; i < SCHEMA_COUNT; i++) {
        const defs = {};
        const root = randomSchema(rng, 0, defs);
        const schema = Object.keys(defs).length ? { ...root, $defs: defs } : root;
        jobs.push({ schema, defs, temperature: rng() < 0.5 ? 0 : 1 });
      }
      let next = 0;
      const failures = [];
      const worker = async () => {
        while (next < jobs.length) {
          const job = jobs[next++];
          const completion = await client.chat.completions.create({
            model, messages: [{ role: 'user', content: 'Fill it in.' }], max_tokens: 120, temperature: job.temperature,
            response_format: { type: 'json_schema', json_schema: { name: 'random', schema: job.schema } },
          }).catch((error) => ({ error }));
          if (completion.error) {
            failures.push(`${JSON.stringify(job.schema)}: ${completion.error}`);
            continue;
          }
          const text = completion.choices[0].message.content;
          let value;
          try {
            value = JSON.parse(text);
          } catch {
            failures.push(`${JSON.stringify(job.schema)}: does not parse: ${text}`);
            continue;
          }
          if (!fits(job.schema, value, job.defs)) failures.push(`${JSON.stringify(job.schema)}: does not fit: ${text}`);
        }
      };
      await Promise.all(Array.from({ length: 8 }, worker));
      assert.deepEqual(failures, []);
    });
  },

  async sixteenConcurrentStreams() {
    await serving('loop.gguf', {}, async (client, port) => {
      const one = async () => {
        const stream = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'Go' }], max_tokens: 40, stream: true });
        return streamText(stream);
      };
      const replies = Promise.all(Array.from({ length: 16 }, one));
      // The server stays responsive while the engine works.
      assert.equal((await health(port)).available, true);
      for (const reply of await replies) {
        assert.equal(reply.text, 'tick tock'.repeat(20));
        assert.deepEqual(reply.reasons, ['stop']);
      }
    });
  },

  async aClientThatLeavesStopsItsSequence() {
    await serving('loop.gguf', { MIRELO_THREADS: '1' }, async (client, port, pid) => {
      const controller = new AbortController();
      const stream = await client.chat.completions.create(
        { model, messages: [{ role: 'user', content: 'Go' }], stream: true }, { signal: controller.signal });
      let chunks = 0;
      try {
        for await (const chunk of stream) {
          // Chunks already received may still be handed out after the abort.
          if (chunk.choices[0].delta.content && ++chunks === 5) {
            controller.abort();
            break;
          }
        }
      } catch {
        // the abort ends the stream with an error
      }
      assert.equal(chunks, 5);
      // Without its client the sequence ends at its next token: the engine
      // falls idle although the reply had thousands of tokens to go.
      await new Promise((r) => setTimeout(r, 500));
      const before = cpuSeconds(pid);
      await new Promise((r) => setTimeout(r, 1000));
      const used = cpuSeconds(pid) - before;
      assert.ok(used < 0.3, `the engine kept generating: ${used} s of CPU in 1 s`);
      assert.equal((await health(port)).available, true);
    });
  },
};

let failed = 0;
const only = process.env.GGUF_CASE;
for (const [name, run] of Object.entries(cases)) {
  if (only && name !== only) continue;
  const began = Date.now();
  try {
    await run();
    console.log(`ok ${name} (${Date.now() - began} ms)`);
  } catch (error) {
    failed += 1;
    console.log(`FAILED ${name}: ${error.stack ?? error}`);
  }
}
process.exit(failed === 0 ? 0 : 1);
