import { defineConfig } from 'vite';

// The agent and this page must agree on the shop-domain suffix; the CMake
// build passes the agent's value in CB_SHOP_SUFFIX.
const shopSuffix = process.env.CB_SHOP_SUFFIX || '.myshopify.com';

export default defineConfig({
  // The shell serves the page from its own scheme, so every URL is relative.
  base: './',
  define: {
    __CB_SHOP_SUFFIX__: JSON.stringify(shopSuffix),
  },
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    target: 'chrome102',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    // Fixed names: the executable embeds exactly these three files.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{js,jsx}'],
    setupFiles: ['test/setup.js'],
    restoreMocks: true,
  },
});
