import { LineProcess } from './lines';
import { testServerProgram } from './paths';

export interface ResourceKnobs {
  size?: number;
  seed?: number;
  /** Body bytes per second; 0 for no cap. */
  rate?: number;
  text?: string;
  status?: number;
  ranges?: boolean;
  contentType?: string;
  contentDisposition?: string;
  etag?: string;
}

/** The project's HTTP test server (tests/test-support) on 127.0.0.1, as a child process. */
export class TestServer {
  private constructor(
    private readonly process: LineProcess,
    readonly origin: string,
  ) {}

  static async start(): Promise<TestServer> {
    const process = new LineProcess(testServerProgram(), []);
    const first = (await process.next()) as { origin: string };
    return new TestServer(process, first.origin);
  }

  url(path: string): string {
    return this.origin + path;
  }

  async set(path: string, knobs: ResourceKnobs): Promise<void> {
    this.process.send({ set: path, ...knobs });
    const answer = (await this.process.next()) as { ok?: boolean; error?: string };
    if (!answer.ok) throw new Error(answer.error ?? 'the test server refused the resource');
  }

  async requests(path: string): Promise<{ method: string; target: string; range: string; bodyBytes: number }[]> {
    this.process.send({ requests: path });
    return ((await this.process.next()) as { requests: never[] }).requests;
  }

  close(): Promise<void> {
    return this.process.close();
  }
}
