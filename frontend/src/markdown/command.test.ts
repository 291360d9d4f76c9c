import { describe, expect, it } from "vitest";
import { looksLikeCommand } from "./command";

describe("looksLikeCommand", () => {
  it.each([
    // Known programs with arguments, by their file name in any case, with or without ".exe".
    ["git status", true],
    ["npm run build", true],
    ["  sudo apt-get install cmake  ", true],
    ["/usr/bin/grep -r TODO src", true],
    ['"C:\\Program Files\\Git\\bin\\git.exe" log', true],
    ["Docker compose up", true],
    // Verb-noun names, with and without arguments.
    ["Get-ChildItem -Recurse", true],
    ["Get-Process", true],
    ["get-2x", false],
    ["Make-Coffee now", false],
    // Paths and script extensions.
    ["./configure --prefix=/usr", true],
    ["../run.sh fast", true],
    ["C:\\tools\\fix.exe /q", true],
    ["build.ps1 -Release", true],
    ["setup.cmd all", true],
    // A plain word and a long option.
    ["cargo build --release", true],
    ["mytool --verbose", true],
    ["mytool -v", false],
    ["'quoted' --flag", false],
    // "& " and a lone word.
    ["& deploy", true],
    ["& 'C:\\my tools\\x.ps1' -Force", true],
    // Lone words: only the listed ones.
    ["pwd", true],
    ["WHOAMI", true],
    ["ls", true],
    ["git", false],
    ["/etc/hosts", false],
    ["main.rs", false],
    // Ordinary code.
    ["POST /orders", false],
    ["fn main()", false],
    ["const x = 1", false],
    ["", false],
  ])("%j → %s", (text, expected) => {
    expect(looksLikeCommand(text)).toBe(expected);
  });
});
