// The client's calls against the back-end's command catalog: every command the client names is
// served, every argument key it sends is one the command reads, every channel it opens is one the
// command sends on, and no argument the command requires is left out. Read from the client's
// source, so a call added or renamed on either side fails here rather than at run time.
import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

interface CatalogArg {
  key: string;
  optional: boolean;
}
interface CatalogCommand {
  name: string;
  args: CatalogArg[];
  channels: string[];
}

const here = dirname(fileURLToPath(import.meta.url));
const catalog = new Map(
  (
    JSON.parse(readFileSync(join(here, "../../../app/commands/command_catalog.json"), "utf8")) as {
      commands: CatalogCommand[];
    }
  ).commands.map((command) => [command.name, command]),
);

interface ClientCall {
  line: number;
  command: string;
  // Null when the arguments are not written out at the call (a variable or raw bytes).
  keys: { name: string; channel: boolean }[] | null;
  spreads: boolean;
}

// Calls of the client's `call` helper and of `transport.invoke` whose command is a literal.
function clientCalls(file: string): ClientCall[] {
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const calls: ClientCall[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isCallExpression(node) && isBackendCall(node.expression)) {
      const [command, args] = node.arguments;
      if (command !== undefined && ts.isStringLiteral(command)) {
        const line = source.getLineAndCharacterOfPosition(node.getStart()).line + 1;
        calls.push({ line, command: command.text, ...argumentKeys(args) });
      }
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return calls;
}

function isBackendCall(callee: ts.Expression): boolean {
  if (ts.isIdentifier(callee)) return callee.text === "call";
  return ts.isPropertyAccessExpression(callee) && callee.name.text === "invoke";
}

function argumentKeys(args: ts.Expression | undefined): Pick<ClientCall, "keys" | "spreads"> {
  if (args === undefined) return { keys: [], spreads: false };
  if (!ts.isObjectLiteralExpression(args)) return { keys: null, spreads: false };
  const keys: { name: string; channel: boolean }[] = [];
  let spreads = false;
  for (const property of args.properties) {
    if (ts.isSpreadAssignment(property)) {
      spreads = true;
      continue;
    }
    const name = property.name !== undefined && ts.isIdentifier(property.name) ? property.name.text : null;
    if (name === null) throw new Error(`an argument key that is not a plain name: ${property.getText()}`);
    const value = ts.isPropertyAssignment(property) ? property.initializer : null;
    const channel =
      value !== null &&
      ts.isCallExpression(value) &&
      ts.isIdentifier(value.expression) &&
      value.expression.text === "channel";
    keys.push({ name, channel });
  }
  return { keys, spreads };
}

describe("the client against the command catalog", () => {
  const calls = clientCalls(join(here, "client.ts"));

  it("reads the calls of both forms", () => {
    const names = calls.map((call) => call.command);
    expect(names).toContain("list_projects");
    expect(names).toContain("map_assist");
  });

  it.each(calls.map((call) => [`${call.command} (line ${call.line})`, call] as const))("%s", (_, call) => {
    const command = catalog.get(call.command);
    expect(command, `"${call.command}" is not in the command catalog`).toBeDefined();
    if (command === undefined || call.keys === null) return;
    const argKeys = new Set(command.args.map((arg) => arg.key));
    const channels = new Set(command.channels);
    for (const key of call.keys) {
      if (key.channel) expect(channels, `"${key.name}" is not a channel of ${call.command}`).toContain(key.name);
      else expect(argKeys, `"${key.name}" is not an argument of ${call.command}`).toContain(key.name);
    }
    if (call.spreads) return;
    const sent = new Set(call.keys.map((key) => key.name));
    for (const arg of command.args)
      if (!arg.optional) expect(sent, `${call.command} needs "${arg.key}"`).toContain(arg.key);
    for (const name of command.channels) expect(sent, `${call.command} sends on "${name}"`).toContain(name);
  });
});
