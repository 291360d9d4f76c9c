// Splits a byte stream of newline-delimited JSON into lines. Chunks may end anywhere, even
// inside a multi-byte character, so bytes are decoded in streaming mode and the unfinished
// tail waits for the next chunk.
export class LineSplitter {
  private readonly decoder = new TextDecoder("utf-8");
  private pending = "";

  // The complete lines this chunk finishes, without their line ends; blank lines are dropped.
  push(chunk: Uint8Array): string[] {
    return this.split(this.decoder.decode(chunk, { stream: true }));
  }

  // Whatever the stream ended with; an unterminated last line still counts.
  end(): string[] {
    const lines = this.split(this.decoder.decode() + "\n");
    this.pending = "";
    return lines;
  }

  private split(text: string): string[] {
    const parts = (this.pending + text).split("\n");
    this.pending = parts.pop() ?? "";
    const lines: string[] = [];
    for (const part of parts) {
      const line = part.endsWith("\r") ? part.slice(0, -1) : part;
      if (line.trim() !== "") lines.push(line);
    }
    return lines;
  }
}
