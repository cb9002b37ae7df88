// The history key of a bake's URL: one key for every spelling a static host serves as the same
// directory, and different keys for different directories.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { historyKey } from '../../src/bake_url.js';

describe('the history key of a bake URL', () => {
  it('is the same for every spelling of one directory', () => {
    const spellings = {
      'http://127.0.0.1:9/t/roll/': [
        'http://127.0.0.1:9/t/roll/', 'http://127.0.0.1:9/t/roll', 'http://127.0.0.1:9/t//roll/',
        'http://127.0.0.1:9//t/roll//', 'http://127.0.0.1:9/t/roll/?v=2#top', 'HTTP://127.0.0.1:9/t/./x/../roll/',
        'http://127.0.0.1:9/t/%72oll/', 'http://127.0.0.1:9/t/%2e/roll/', new URL('http://127.0.0.1:9/t///roll'),
      ],
      'https://example.com/': ['https://EXAMPLE.com:443', 'https://example.com//', 'https://example.com/?x'],
      'http://example.com:8080/~-_.a/': ['http://example.com:8080/%7e%2D%5f%2Ea/', 'http://example.com:8080/~-_.a'],
      'http://h/t/a%2Fb/': ['http://h/t/a%2fb/', 'http://h/t/a%2Fb'],
      'http://h/t/%C3%A9%20x/': ['http://h/t/é x/', 'http://h/t/%c3%a9%20x/', 'http://h/t/é%20x'],
    };
    for (const [key, urls] of Object.entries(spellings)) {
      for (const url of urls) assert.equal(historyKey(url), key, String(url));
    }
  });

  it('keeps directories apart that a host serves apart', () => {
    const distinct = [
      'http://h/t/roll/', 'http://h/t/Roll/', 'https://h/t/roll/', 'http://h:8080/t/roll/', 'http://h/t/roll/x/',
      'http://h/t/a/b/', 'http://h/t/a%2Fb/', 'http://h/t/roll%20/', 'http://h/roll/',
    ];
    assert.equal(new Set(distinct.map(historyKey)).size, distinct.length);
  });
});
