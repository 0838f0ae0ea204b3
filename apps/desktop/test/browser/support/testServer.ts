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

  /** Starts a test proxy (loopback destinations only; Basic auth when a user name is given); answers its address. */
  async proxy(auth: { username: string; password: string } | null = null): Promise<string> {
    this.process.send({ proxy: auth ?? {} });
    const answer = (await this.process.next()) as { proxy?: string; error?: string };
    if (!answer.proxy) throw new Error(answer.error ?? 'the test server started no proxy');
    return answer.proxy;
  }

  /** What the proxy saw: `status` is what it answered itself (407, 403, 502), 0 for a request it forwarded. */
  async proxyRequests(proxy: string): Promise<{ method: string; target: string; status: number; authorized: boolean }[]> {
    this.process.send({ proxyRequests: proxy });
    return ((await this.process.next()) as { requests: never[] }).requests;
  }

  async closeProxy(proxy: string): Promise<void> {
    this.process.send({ closeProxy: proxy });
    const answer = (await this.process.next()) as { ok?: boolean; error?: string };
    if (!answer.ok) throw new Error(answer.error ?? 'the test server did not close the proxy');
  }

  close(): Promise<void> {
    return this.process.close();
  }
}
