// The npm SDK's client against our map-tool server, run as a child over its stdio.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const program = process.env.MAP_TOOL_STDIO;
const map = path.join(here, "../../app/projects/demo/orders-reference-en.json");
const catalogOrder = [
  "list_folder_files",
  "search_folder_files",
  "read_folder_file",
  "attach_folder_evidence",
  "find_cards",
  "read_cards",
  "save_cards",
  "set_branches",
  "connect_cards",
  "edit_diagram",
  "answer_in_chat",
  "ask_user",
  "finish_edit",
];

async function connect(...extra) {
  assert.ok(program, "MAP_TOOL_STDIO names the built map_tool_stdio");
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  await client.connect(
    new StdioClientTransport({
      command: program,
      args: [...extra, map],
      stderr: "inherit",
    }),
  );
  return client;
}

const call = (client, name, args) => client.callTool({ name, arguments: args });
const textOf = (result) => result.content[0].text;

test("the handshake answers the SDK's own revision and declares only tools", async () => {
  const client = await connect();
  try {
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), undefined);
    await client.ping();
  } finally {
    await client.close();
  }
});

test("tools are listed in catalog order, filtered by the request's scope", async () => {
  const cases = [
    [[], catalogOrder.slice(4)],
    [["--folder", `primary=${here}`], catalogOrder],
    [
      ["--read-only"],
      ["find_cards", "read_cards", "answer_in_chat", "ask_user"],
    ],
    [
      ["--read-only", "--folder", `primary=${here}`],
      [
        "list_folder_files",
        "search_folder_files",
        "read_folder_file",
        "find_cards",
        "read_cards",
        "answer_in_chat",
        "ask_user",
      ],
    ],
  ];
  for (const [args, names] of cases) {
    const client = await connect(...args);
    try {
      const { tools, nextCursor } = await client.listTools();
      assert.deepEqual(
        tools.map((t) => t.name),
        names,
        args.join(" "),
      );
      assert.equal(nextCursor, undefined);
      for (const tool of tools) {
        assert.equal(tool.inputSchema.type, "object");
        assert.equal(tool.inputSchema.additionalProperties, false);
        assert.deepEqual(
          [...tool.inputSchema.required].sort(),
          Object.keys(tool.inputSchema.properties).sort(),
        );
      }
      // A cursor changes nothing: the catalog is one page.
      const again = await client.listTools({ cursor: "anything" });
      assert.deepEqual(
        again.tools.map((t) => t.name),
        names,
      );
    } finally {
      await client.close();
    }
  }
});

test("every map tool answers through the SDK client", async () => {
  const client = await connect("--folder", `primary=${here}`);
  try {
    const found = await call(client, "find_cards", {
      query: null,
      branchId: null,
      offset: 0,
    });
    assert.equal(found.isError, false);
    assert.equal(found.structuredContent.total, 8);
    assert.equal(found.structuredContent.nextOffset, null);
    assert.deepEqual(JSON.parse(textOf(found)), found.structuredContent);

    const read = await call(client, "read_cards", { ids: ["overview"] });
    assert.equal(read.isError, false);
    assert.deepEqual(read.structuredContent.cards[0].children, [
      "http",
      "store",
      "events",
    ]);

    const saved = await call(client, "save_cards", {
      cards: [
        {
          id: "new-card",
          title: "Retries dashboard",
          body: "Where the retries show.",
          layerIcon: null,
        },
      ],
    });
    assert.deepEqual(saved.structuredContent, { saved: ["new-card"] });

    const branches = await call(client, "set_branches", {
      parents: [
        {
          id: "overview",
          children: ["http", "store", "events", "new-card"],
          sequence: [],
        },
      ],
    });
    assert.deepEqual(branches.structuredContent, { updated: ["overview"] });

    const linked = await call(client, "connect_cards", {
      links: [{ fromId: "new-card", toId: "retry", mention: null }],
    });
    assert.deepEqual(linked.structuredContent, { added: 1 });

    const diagram = await call(client, "edit_diagram", {
      cards: [],
      relations: [
        {
          fromId: "new-card",
          toId: "store",
          kind: "dependency",
          direction: "forward",
          label: null,
        },
      ],
      removeIds: [],
    });
    assert.deepEqual(diagram.structuredContent, {
      cardCount: 9,
      rootCardId: "overview",
    });

    const bad = await call(client, "find_cards", {});
    assert.equal(bad.isError, true);
    assert.equal(
      textOf(bad),
      "Invalid map tool arguments: missing field `offset`",
    );

    const finished = await call(client, "finish_edit", {
      text: "Added the retries dashboard.",
    });
    assert.deepEqual(finished.structuredContent, { ok: true });
    const late = await call(client, "answer_in_chat", { text: "Too late" });
    assert.equal(late.isError, true);
    assert.equal(textOf(late), "This map request is already complete");
  } finally {
    await client.close();
  }

  for (const [name, args] of [
    ["answer_in_chat", { text: "The orders flow starts at the HTTP handler." }],
    ["ask_user", { question: "Which branch?", options: ["Storage", "Events"] }],
  ]) {
    const fresh = await connect();
    try {
      const result = await call(fresh, name, args);
      assert.deepEqual(result.structuredContent, { ok: true }, name);
    } finally {
      await fresh.close();
    }
  }
});

test("a read-only request refuses editing tools with an error result", async () => {
  const client = await connect("--read-only");
  try {
    const result = await call(client, "save_cards", { cards: [] });
    assert.equal(result.isError, true);
    assert.equal(
      textOf(result),
      "This tool is outside the current request scope",
    );
  } finally {
    await client.close();
  }
});

test("requests the server does not serve are refused with -32601 naming the method", async () => {
  const client = await connect();
  try {
    for (const method of ["resources/list", "prompts/list"]) {
      await assert.rejects(
        client.request(
          { method, params: {} },
          (await import("@modelcontextprotocol/sdk/types.js"))
            .ListResourcesResultSchema,
        ),
        (e) => e.code === -32601 && e.message.includes(method),
      );
    }
  } finally {
    await client.close();
  }
});

test("the folder tools list, search, read and cite a real folder", async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "map-tools-"));
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), "map-tools-out-"));
  try {
    fs.mkdirSync(path.join(root, "src"));
    fs.writeFileSync(
      path.join(root, "README.md"),
      "# Orders\nThe retry queue.\n",
    );
    fs.writeFileSync(
      path.join(root, "src", "retry.ts"),
      "export const retries = 3;\n// retry queue\n",
    );
    fs.writeFileSync(path.join(outside, "secret.txt"), "retry queue\n");
    fs.symlinkSync(
      path.join(outside, "secret.txt"),
      path.join(root, "link.txt"),
    );
    const client = await connect("--folder", `primary=${root}`);
    try {
      const listed = await call(client, "list_folder_files", {
        folderId: "primary",
        prefix: null,
        offset: 0,
      });
      assert.deepEqual(listed.structuredContent, {
        files: ["README.md", "src/retry.ts"],
        folderId: "primary",
        nextOffset: null,
        totalFiles: 2,
      });
      const found = await call(client, "search_folder_files", {
        folderId: "primary",
        query: " retry queue ",
        prefix: null,
        offset: 0,
      });
      assert.deepEqual(found.structuredContent.matches, [
        { line: 2, path: "README.md" },
        { line: 2, path: "src/retry.ts" },
      ]);
      const read = await call(client, "read_folder_file", {
        folderId: "primary",
        path: "src/retry.ts",
        startLine: 1,
        endLine: 2,
      });
      assert.deepEqual(read.structuredContent.lines, [
        "export const retries = 3;",
        "// retry queue",
      ]);
      assert.equal(textOf(read), JSON.stringify(read.structuredContent));
      for (const hostile of ["link.txt", "../secret.txt", "/etc/passwd"]) {
        const refused = await call(client, "read_folder_file", {
          folderId: "primary",
          path: hostile,
          startLine: 1,
          endLine: 1,
        });
        assert.equal(refused.isError, true, hostile);
        assert.equal(
          textOf(refused),
          "Choose a file from list_folder_files or search_folder_files",
        );
      }
      const early = await call(client, "attach_folder_evidence", {
        cardId: "overview",
        files: [
          { folderId: "primary", path: "README.md", startLine: 1, endLine: 1 },
        ],
      });
      assert.equal(textOf(early), "Read the entire cited range first");
      const cited = await call(client, "attach_folder_evidence", {
        cardId: "overview",
        files: [
          {
            folderId: "primary",
            path: "src/retry.ts",
            startLine: 2,
            endLine: 2,
          },
        ],
      });
      assert.deepEqual(cited.structuredContent, { id: "overview" });
    } finally {
      await client.close();
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
    fs.rmSync(outside, { recursive: true, force: true });
  }
});
