import { describe, expect, it } from 'vitest';
import { SHOP_SUFFIX } from '../src/constants.js';
import { shortShopName } from '../src/format.js';

describe('shortShopName', () => {
  it.each([
    ['the suffix at the end is removed', `acme${SHOP_SUFFIX}`, 'acme'],
    ['a text without the suffix is unchanged', 'acme.example.com', 'acme.example.com'],
    ['the match is case-sensitive', `acme${SHOP_SUFFIX.toUpperCase()}`, `acme${SHOP_SUFFIX.toUpperCase()}`],
    ['only the end counts', `acme${SHOP_SUFFIX}.evil.test`, `acme${SHOP_SUFFIX}.evil.test`],
    ['only one suffix is removed', `acme${SHOP_SUFFIX}${SHOP_SUFFIX}`, `acme${SHOP_SUFFIX}`],
    ['the leading dot is part of the suffix', `acme${SHOP_SUFFIX.slice(1)}`, `acme${SHOP_SUFFIX.slice(1)}`],
    ['the bare suffix leaves nothing', SHOP_SUFFIX, ''],
  ])('%s', (_name, shop, short) => {
    expect(shortShopName(shop)).toBe(short);
  });

  it("uses the agent's shop-domain suffix", () => {
    expect(SHOP_SUFFIX).toBe(process.env.CB_SHOP_SUFFIX || '.myshopify.com');
  });
});
