// The shop-domain suffix is fixed at build time from the same setting the
// agent compiles in (CB_SHOP_SUFFIX), so the page and the agent agree on what
// a shop address looks like.
/* global __CB_SHOP_SUFFIX__ */
export const SHOP_SUFFIX = __CB_SHOP_SUFFIX__;
