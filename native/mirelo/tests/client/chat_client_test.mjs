// Drives the real Mirelo binary with the openai client package, as a user's
// program would: node chat_client_test.mjs <path to Mirelo>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import OpenAI from 'openai';

const binary = process.argv[2];
if (!binary) {
  console.error('usage: node chat_client_test.mjs <Mirelo binary>');
  process.exit(2);
}

const script = {
  replies: [
    { match: 'weather', toolCalls: [{ name: 'get_weather', arguments: { city: 'Paris' } }] },
    { match: 'person', content: { name: 'Ada', age: 36 } },
    { match: 'guard', error: 'guardrailViolation' },
    { text: 'Hello from the device, friend.' },
  ],
};

const dir = mkdtempSync(join(tmpdir(), 'mirelo-client-'));
const scriptPath = join(dir, 'script.json');
writeFileSync(scriptPath, JSON.stringify(script));
const token = 'client-test-token';
const server = spawn(binary, [], {
  env: { ...process.env, MIRELO_TOKEN: token, MIRELO_MODEL_SCRIPT: scriptPath },
  stdio: ['ignore', 'pipe', 'inherit'],
});

function portOf(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const match = /^LISTENING (\d+)$/.exec(line);
      match ? resolve(Number(match[1])) : reject(new Error(`unexpected line: ${line}`));
    });
    child.once('exit', (code) => reject(new Error(`Mirelo exited with ${code}`)));
    child.once('error', reject);
  });
}

const tools = [
  {
    type: 'function',
    function: {
      name: 'get_weather',
      description: 'Current weather of a city',
      parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    },
  },
];

const cases = {
  async plainCompletion(client) {
    const completion = await client.chat.completions.create({
      model: 'apple-on-device',
      messages: [{ role: 'user', content: 'Say hello' }],
    });
    assert.match(completion.id, /^chatcmpl-[0-9a-f-]{36}$/);
    assert.equal(completion.choices[0].message.content, 'Hello from the device, friend.');
    assert.equal(completion.choices[0].finish_reason, 'stop');
  },

  async streamedCompletion(client) {
    const stream = await client.chat.completions.create({
      model: 'apple-on-device',
      messages: [{ role: 'user', content: 'Say hello' }],
      stream: true,
    });
    let text = '';
    const reasons = [];
    for await (const chunk of stream) {
      text += chunk.choices[0].delta.content ?? '';
      if (chunk.choices[0].finish_reason) reasons.push(chunk.choices[0].finish_reason);
    }
    assert.equal(text, 'Hello from the device, friend.');
    assert.deepEqual(reasons, ['stop']);
  },

  async toolCallRoundTrip(client) {
    const messages = [{ role: 'user', content: 'What is the weather in Paris?' }];
    const first = await client.chat.completions.create({ model: 'apple-on-device', messages, tools });
    const choice = first.choices[0];
    assert.equal(choice.finish_reason, 'tool_calls');
    const [call] = choice.message.tool_calls;
    assert.match(call.id, /^call_[0-9a-f-]{36}$/);
    assert.equal(call.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });

    // The client runs the tool and sends its result back as history.
    messages.push(choice.message, { role: 'tool', tool_call_id: call.id, content: 'Sunny, 21 degrees' });
    const second = await client.chat.completions.create({ model: 'apple-on-device', messages, tools });
    assert.equal(second.choices[0].finish_reason, 'stop');
    assert.equal(second.choices[0].message.content, 'Hello from the device, friend.');
  },

  async streamedToolCall(client) {
    const stream = await client.chat.completions.create({
      model: 'apple-on-device',
      messages: [{ role: 'user', content: 'weather in Paris?' }],
      tools,
      stream: true,
    });
    const calls = [];
    let reason;
    for await (const chunk of stream) {
      for (const c of chunk.choices[0].delta.tool_calls ?? []) calls.push(c);
      reason = chunk.choices[0].finish_reason ?? reason;
    }
    assert.equal(reason, 'tool_calls');
    assert.equal(calls.length, 1);
    assert.equal(calls[0].index, 0);
    assert.equal(calls[0].function.name, 'get_weather');
  },

  async jsonSchemaParsed(client) {
    const completion = await client.chat.completions.parse({
      model: 'apple-on-device',
      messages: [{ role: 'user', content: 'Describe a person' }],
      response_format: {
        type: 'json_schema',
        json_schema: {
          name: 'person',
          strict: true,
          schema: {
            type: 'object',
            properties: { name: { type: 'string' }, age: { type: 'integer' } },
            required: ['name', 'age'],
            additionalProperties: false,
          },
        },
      },
    });
    assert.deepEqual(completion.choices[0].message.parsed, { name: 'Ada', age: 36 });
  },

  async errorsAreAPIErrors(client) {
    const expectations = [
      [{ model: 'gpt-4o', messages: [{ role: 'user', content: 'hi' }] }, OpenAI.NotFoundError, 404, 'not_found_error'],
      [{ model: 'apple-on-device', messages: [{ role: 'user', content: 'guard' }] }, OpenAI.BadRequestError, 400,
        'content_filter'],
    ];
    for (const [body, kind, status, type] of expectations) {
      await assert.rejects(client.chat.completions.create(body), (error) => {
        assert.ok(error instanceof kind, `${error}`);
        assert.equal(error.status, status);
        assert.equal(error.type, type);
        return true;
      });
    }
    const wrongToken = new OpenAI({ apiKey: 'wrong', baseURL: client.baseURL, maxRetries: 0 });
    await assert.rejects(wrongToken.models.list(), OpenAI.AuthenticationError);
  },
};

let failed = 0;
try {
  const port = await portOf(server);
  const client = new OpenAI({ apiKey: token, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0, timeout: 30000 });
  for (const [name, run] of Object.entries(cases)) {
    try {
      await run(client);
      console.log(`ok ${name}`);
    } catch (error) {
      failed += 1;
      console.log(`FAILED ${name}: ${error.stack ?? error}`);
    }
  }
} catch (error) {
  failed += 1;
  console.log(`FAILED to start: ${error.stack ?? error}`);
} finally {
  server.kill();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed === 0 ? 0 : 1);
