// How the MCP add form's fields become the transport `mcp_add` takes.

export interface McpFormFields {
  kind: "stdio" | "http";
  command: string;
  args: string;
  cwd: string;
  environment: string;
  url: string;
  tokenEnvironment: string;
}

// Trimmed non-empty lines.
export function lines(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

// Empty optional fields are left out.
export function mcpTransport(fields: McpFormFields): Record<string, unknown> {
  if (fields.kind === "http") {
    const transport: Record<string, unknown> = { type: "http", url: fields.url.trim() };
    if (fields.tokenEnvironment.trim() !== "") transport["tokenEnvironment"] = fields.tokenEnvironment.trim();
    return transport;
  }
  const transport: Record<string, unknown> = { type: "stdio", command: fields.command.trim() };
  if (fields.cwd.trim() !== "") transport["cwd"] = fields.cwd.trim();
  const args = lines(fields.args);
  if (args.length > 0) transport["args"] = args;
  const environment = lines(fields.environment);
  if (environment.length > 0) transport["environment"] = environment;
  return transport;
}

export interface McpServer {
  id: string;
  name: string;
  transport?: unknown;
  address?: string;
  catalogId?: string | null;
  endpoint?: string | null;
}

export function readServers(answer: unknown): McpServer[] {
  const list = Array.isArray(answer)
    ? answer
    : typeof answer === "object" && answer !== null && Array.isArray((answer as { servers?: unknown }).servers)
      ? (answer as { servers: unknown[] }).servers
      : [];
  return list.filter(
    (s): s is McpServer =>
      typeof s === "object" &&
      s !== null &&
      typeof (s as McpServer).id === "string" &&
      typeof (s as McpServer).name === "string",
  );
}
