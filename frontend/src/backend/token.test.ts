// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { takeBridgeToken, TOKEN_STORAGE_KEY } from "./token";

const TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

describe("takeBridgeToken", () => {
  beforeEach(() => sessionStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it.each([
    { address: `/#token=${TOKEN}`, kept: null, token: TOKEN, stored: TOKEN, after: "http://localhost:3000/" },
    {
      address: `/app?x=1#token=${TOKEN}`,
      kept: null,
      token: TOKEN,
      stored: TOKEN,
      after: "http://localhost:3000/app?x=1",
    },
    {
      address: `/#token=${TOKEN}&view=scheme`,
      kept: null,
      token: TOKEN,
      stored: TOKEN,
      after: "http://localhost:3000/#view=scheme",
    },
    // A reload finds the address clean and the token in session storage.
    { address: "/", kept: TOKEN, token: TOKEN, stored: TOKEN, after: "http://localhost:3000/" },
    // A new token from the fragment replaces the kept one.
    { address: "/#token=beef", kept: TOKEN, token: "beef", stored: "beef", after: "http://localhost:3000/" },
    { address: "/", kept: null, token: null, stored: null, after: "http://localhost:3000/" },
    // Something that is not a token is removed from the address and never kept.
    { address: "/#token=%3Cscript%3E", kept: null, token: null, stored: null, after: "http://localhost:3000/" },
    { address: "/#token=", kept: TOKEN, token: TOKEN, stored: TOKEN, after: "http://localhost:3000/" },
  ])("$address with kept $kept", ({ address, kept, token, stored, after }) => {
    history.replaceState(null, "", address);
    if (kept !== null) sessionStorage.setItem(TOKEN_STORAGE_KEY, kept);

    expect(takeBridgeToken(window)).toBe(token);
    expect(sessionStorage.getItem(TOKEN_STORAGE_KEY)).toBe(stored);
    expect(location.href).toBe(after);
  });

  it("reads the fragment only once: a later fragment without a token keeps the first", () => {
    history.replaceState(null, "", `/#token=${TOKEN}`);
    expect(takeBridgeToken(window)).toBe(TOKEN);
    history.replaceState(null, "", "/#other");
    expect(takeBridgeToken(window)).toBe(TOKEN);
    expect(location.hash).toBe("#other");
  });

  it("still answers the fragment's token when session storage refuses it", () => {
    history.replaceState(null, "", `/#token=${TOKEN}`);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(takeBridgeToken(window)).toBe(TOKEN);
    expect(location.href).toBe("http://localhost:3000/");
  });
});
